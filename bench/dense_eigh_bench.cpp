#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basis/spin_basis.hpp"
#include "core/parallel.hpp"
#include "heisenberg_ring.hpp"
#include "operator/operator.hpp"
#include "talvo/talvo.h"

namespace {

using namespace talvo;

std::string answer_of(const std::string& request) { return talvo::bench::command_answer(request); }

// "create_model" of the Heisenberg ring of `sites` spins one-half at Sz = 0
// (S.S on every bond); its handle.
std::string register_ring(std::uint64_t sites) {
  std::string request = R"({"operation":"create_model",)";
  request += talvo::bench::heisenberg_ring_fields(sites);
  request += '}';
  const std::string answer = answer_of(request);
  const std::size_t key = answer.find(R"("handle":")");
  if (key == std::string::npos) return {};
  const std::size_t start = key + 10;
  return answer.substr(start, answer.find('"', start) - start);
}

// "eigh_model" on the registered ring: every eigenvalue with its residual,
// no eigenvectors (the dense operator is built by the first, untimed, call).
// BM_EighModelHeisenberg/L/T: T product threads (0: one per usable CPU).
// Compare with NumPy's eigh with eigenvectors (bench/dense_eigh_scipy.py).
void BM_EighModelHeisenberg(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const ScopedProductThreads limit(static_cast<std::size_t>(state.range(1)));
  const std::string handle = register_ring(sites);
  const std::string request = R"({"operation":"eigh_model","handle":")" + handle + R"("})";
  if (handle.empty() || !answer_of(request).starts_with(R"({"status":"ok")")) {
    state.SkipWithError("eigh_model failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(answer_of(request));
  answer_of(R"({"operation":"release_model","handle":")" + handle + R"("})");
  state.counters["threads"] = static_cast<double>(product_workers());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EighModelHeisenberg)
    ->Args({12, 1})
    ->Args({14, 1})
    ->Args({14, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One real csr matvec of the ring on T product workers, at the sizes where
// the workers' start-up mattered (20 spins) beside BM_ApplyRealHeisenberg's
// 22 and 24: BM_ApplyRealHeisenberg/20 on one thread, /20/8 on eight.
template <bool Real>
void apply_ring(benchmark::State& state, std::size_t threads) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  const std::shared_ptr<const Operator> op = bench::heisenberg_ring_csr(basis, sites);
  const ScopedProductThreads limit(threads);
  using Scalar = std::conditional_t<Real, double, Complex>;
  std::vector<Scalar> x(op->cols());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = Scalar(1.0 + 1e-7 * static_cast<double>(i % 1000));
  std::vector<Scalar> y(op->rows());
  for (auto _ : state) {
    if constexpr (Real) {
      op->apply_real(x, y);
    } else {
      op->apply(x, y);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["threads"] = static_cast<double>(product_workers());
  state.SetItemsProcessed(static_cast<std::int64_t>(op->nnz()) * state.iterations());
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_ApplyRealHeisenberg", [](benchmark::State& state) {
    apply_ring<true>(state, 1);
  })->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ApplyRealHeisenberg", [](benchmark::State& state) {
    apply_ring<true>(state, static_cast<std::size_t>(state.range(1)));
  })->Args({20, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}();

}  // namespace
