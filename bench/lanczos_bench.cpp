#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "heisenberg_ring.hpp"
#include "solve/eigsh.hpp"
#include "solve/krylov_kernels.hpp"

namespace {

using talvo::Complex;

double peak_rss_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The Heisenberg ring at half filling, in csr.
std::shared_ptr<const talvo::Operator> heisenberg_ring_csr(std::uint64_t sites) {
  return talvo::bench::heisenberg_ring_csr(talvo::bench::half_filling_basis(sites), sites);
}

// Built once per process and size, outside the timed region.
const talvo::Operator& ring(std::uint64_t sites) {
  static std::map<std::uint64_t, std::shared_ptr<const talvo::Operator>> built;
  auto& op = built[sites];
  if (!op) {
    const auto t0 = std::chrono::steady_clock::now();
    op = heisenberg_ring_csr(sites);
    std::fprintf(stderr, "assembled %llu states, %llu entries in %.1f s\n",
                 static_cast<unsigned long long>(op->rows()), static_cast<unsigned long long>(op->nnz()),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return *op;
}

// Lowest eigenpair of the ring of range(0) spins, tolerance 1e-10: range(1)
// is the Krylov dimension, 0 for the default (expanding Lanczos) route.
void BM_GroundStateHeisenberg(benchmark::State& state) {
  const talvo::Operator& h = ring(static_cast<std::uint64_t>(state.range(0)));
  talvo::EigshOptions options;
  options.eigenpairs = 1;
  options.target = talvo::eigsh_target::SmallestAlgebraic{};
  options.tolerance = 1e-10;
  options.max_iterations = 1000;
  options.seed = 0;
  if (state.range(1) > 0) options.krylov_dimension = static_cast<std::uint64_t>(state.range(1));
  talvo::Eigensystem result;
  std::uint64_t chained = 0;
  double elapsed = 0.0;
  for (auto _ : state) {
    const std::uint64_t before = talvo::solve::testing::dependent_sum_elements();
    const auto t0 = std::chrono::steady_clock::now();
    result = talvo::solve::eigsh(h, options);
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    chained = talvo::solve::testing::dependent_sum_elements() - before;
    benchmark::DoNotOptimize(result.eigenvalues.data());
  }
  // The floor: the run's dependent sums alone, at the time one real inner
  // product over the vectors takes per element, and its products alone.
  const std::size_t n = h.rows();
  std::vector<double> x(n, 0.5);
  std::vector<double> y(n);
  auto seconds = [](auto&& f) {
    double best = 1e300;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  double sink = 0.0;
  const double per_element =
      seconds([&] { sink += talvo::solve::real_inner(x, y); }) / static_cast<double>(n);
  const double product = seconds([&] { h.apply_real(x, y); });
  benchmark::DoNotOptimize(sink);
  state.counters["dependent_sum_elements"] = static_cast<double>(chained);
  state.counters["floor_chains_s"] = static_cast<double>(chained) * per_element;
  state.counters["products_s"] = static_cast<double>(result.iterations) * product;
  // The run's time over that floor (the target is at most 1.2).
  state.counters["over_floor"] =
      elapsed / (static_cast<double>(chained) * per_element + static_cast<double>(result.iterations) * product);
  state.counters["gram_schmidt_passes"] = static_cast<double>(result.gram_schmidt_passes);
  state.counters["E0"] = result.eigenvalues.at(0);
  state.counters["solver_iterations"] = static_cast<double>(result.iterations);
  state.counters["peak_rss_MB"] = peak_rss_megabytes();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(result.iterations));
}
BENCHMARK(BM_GroundStateHeisenberg)
    ->Args({22, 0})
    ->Args({22, 40})
    ->Args({24, 0})
    ->Args({24, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
