#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "basis/spin_basis.hpp"
#include "core/parallel.hpp"
#include "heisenberg_ring.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

Operator build_ring(const SpinBasis1D& basis, std::uint64_t sites, MatrixFormat format, std::size_t threads) {
  return OperatorBuilder<SpinBasis1D>(basis, basis)
      .terms(bench::heisenberg_ring_terms(sites))
      .threads(threads)
      .build(format);
}

// Resident and peak resident megabytes of this process (VmRSS, VmHWM).
double status_megabytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return 0.0;
}

// Starts a new peak of the resident memory (Linux 4.0 and later).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The periodic Heisenberg ring at half filling, built in csr (the second
// argument is the worker count, 0 for one per usable CPU).
void build_heisenberg(benchmark::State& state, bool general_walk) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  std::optional<build_detail::testing::ScopedGeneralWalk> general;
  if (general_walk) general.emplace();
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  std::uint64_t entries = 0;
  double before = 0.0;
  double peak = 0.0;
  double matrix = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_memory();
    before = status_megabytes("VmRSS:");
    state.ResumeTiming();
    const Operator op = build_ring(basis, sites, MatrixFormat::Csr, threads);
    peak = status_megabytes("VmHWM:");
    entries = op.nnz();
    const Csr& csr = std::get<Csr>(op.storage());
    const double bytes = static_cast<double>(csr.row_ptr.size() * 8) +
                         static_cast<double>(entries) * (csr.col_indices.is_narrow() ? 4 : 8) +
                         static_cast<double>(entries) * (csr.values.is_real() ? 8 : 16);
    matrix = bytes / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(entries);
  }
  // Memory the build held at its peak beyond what was resident before it
  // (the basis among it), against the finished matrix.
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_before_MB"] = before;
  state.counters["matrix_MB"] = matrix;
  state.counters["peak_over_matrix"] = matrix > 0 ? (peak - before) / matrix : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
void BM_BuildHeisenberg(benchmark::State& state) { build_heisenberg(state, false); }
BENCHMARK(BM_BuildHeisenberg)
    ->Args({20, 1})
    ->Args({22, 1})
    ->Args({22, 0})
    ->Args({24, 1})
    ->Args({24, 4})
    ->Args({24, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same through the general transition walk and index lookup of the
// basis (what the spin one-half walk replaces), for a same-run comparison.
void BM_BuildHeisenbergGeneralWalk(benchmark::State& state) { build_heisenberg(state, true); }
BENCHMARK(BM_BuildHeisenbergGeneralWalk)
    ->Args({22, 1})
    ->Args({22, 0})
    ->Args({24, 1})
    ->Args({24, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same name the issue uses for the single-thread build.
void BM_HeisenbergBuild(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator op = build_ring(basis, sites, MatrixFormat::Csr, 1);
    entries = op.nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_HeisenbergBuild)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// Applies the ring's csr matrix (its entries are real) to a complex or a
// real vector with `threads` product workers.
template <bool Real>
void apply_heisenberg(benchmark::State& state, std::size_t threads) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  const Operator op = build_ring(basis, sites, MatrixFormat::Csr, 0);
  const ScopedProductThreads limit(threads);
  using Scalar = std::conditional_t<Real, double, Complex>;
  std::vector<Scalar> x(op.cols());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = Scalar(1.0 + 1e-7 * static_cast<double>(i % 1000));
  std::vector<Scalar> y(op.rows());
  for (auto _ : state) {
    if constexpr (Real) {
      op.apply_real(x, y);
    } else {
      op.apply(x, y);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["threads"] = static_cast<double>(product_workers());
  state.SetItemsProcessed(static_cast<std::int64_t>(op.nnz()) * state.iterations());
}

// BM_ApplyHeisenberg/L: complex vectors on one thread; /L/T: T threads.
// BM_ApplyRealHeisenberg likewise on real vectors (what a real Lanczos run
// and SciPy's matvec do).
[[maybe_unused]] const bool registered = [] {
  for (const char* name : {"BM_ApplyHeisenberg", "BM_ApplyRealHeisenberg"}) {
    const bool real = name[8] == 'R';
    auto one = [real](benchmark::State& state) {
      real ? apply_heisenberg<true>(state, 1) : apply_heisenberg<false>(state, 1);
    };
    auto many = [real](benchmark::State& state) {
      const auto threads = static_cast<std::size_t>(state.range(1));
      real ? apply_heisenberg<true>(state, threads) : apply_heisenberg<false>(state, threads);
    };
    benchmark::RegisterBenchmark(name, one)->Arg(22)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(name, many)
        ->Args({22, 8})
        ->Args({24, 8})
        ->Args({24, 0})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

// The ring in matrix_free storage, applied to complex vectors (how models
// evolve), against csr above.
void BM_ApplyHeisenbergMatrixFree(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  const Operator op = build_ring(basis, sites, MatrixFormat::MatrixFree, 0);
  const ScopedProductThreads limit(static_cast<std::size_t>(state.range(1)));
  std::vector<Complex> x(op.cols(), Complex(1.0, 0.5));
  std::vector<Complex> y(op.rows());
  for (auto _ : state) {
    op.apply(x, y);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(op.nnz()) * state.iterations());
}
BENCHMARK(BM_ApplyHeisenbergMatrixFree)
    ->Args({24, 1})
    ->Args({24, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
