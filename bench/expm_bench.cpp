#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "counting_operator.hpp"
#include "dynamics/expm_multiply_parallel.hpp"
#include "heisenberg_ring.hpp"

namespace {

using talvo::Complex;

// The periodic Heisenberg chain at half filling in csr ("zz" 1, "+-" and
// "-+" 1/2 on every bond), with the basis index of the Neel state.
struct Chain {
  std::shared_ptr<const talvo::Operator> op;
  std::uint64_t neel = 0;
};

const Chain& heisenberg_chain(std::uint64_t sites) {
  static std::map<std::uint64_t, Chain> cache;
  auto found = cache.find(sites);
  if (found != cache.end()) return found->second;
  using namespace talvo;
  const SpinBasis1D basis = bench::half_filling_basis(sites);
  Chain chain;
  chain.op = bench::heisenberg_ring_csr(basis, sites);
  PackedState neel = 0;
  for (std::uint64_t i = 0; i < sites; i += 2) neel |= PackedState(1) << i;
  chain.neel = basis.find(neel).value();
  return cache.emplace(sites, std::move(chain)).first->second;
}

// exp(-i H) on the Neel state, defaults (55, 2^-53, 10000): building the
// prepared action (plan included) and applying it to `columns` copies of
// the state on `threads` workers.
void run_expm(benchmark::State& state, std::uint64_t sites, std::uint64_t columns, std::uint64_t threads) {
  const Chain& chain = heisenberg_chain(sites);
  const std::uint64_t n = chain.op->rows();
  std::vector<std::vector<Complex>> batch(columns, std::vector<Complex>(n, Complex(0.0, 0.0)));
  for (auto& column : batch) column[chain.neel] = Complex(1.0, 0.0);
  const talvo::CpuRuntime runtime = talvo::CpuRuntime::make(threads);
  const Complex c(0.0, -1.0);
  for (auto _ : state) {
    const auto expm = talvo::ExpmMultiplyParallel::make(chain.op, 55, 10000, c, 0x1p-53);
    auto result = expm.apply_batch_with_runtime(runtime, batch);
    benchmark::DoNotOptimize(result.data());
  }
  const auto expm = talvo::ExpmMultiplyParallel::make(chain.op, 55, 10000, c, 0x1p-53);
  const talvo::ExpmActionPlan& plan = expm.exp_op().plan();
  const talvo::bench::CountingOperator counting(*chain.op);
  plan.apply(counting, batch[0]);
  state.counters["applications"] = static_cast<double>(counting.applications.load());
  state.counters["mu"] = plan.trace_shift().real();
  state.counters["shifted_norm"] = plan.scaled_norm();
  state.counters["m"] = static_cast<double>(plan.degree());
  state.counters["s"] = static_cast<double>(plan.substeps());
  state.counters["nnz"] = static_cast<double>(chain.op->nnz());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(columns));
}

void BM_ExpmHeisenberg(benchmark::State& state) {
  run_expm(state, static_cast<std::uint64_t>(state.range(0)), 1, 1);
}
BENCHMARK(BM_ExpmHeisenberg)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight columns on range(1) threads, for the parallel speed-up.
void BM_ExpmHeisenbergColumns(benchmark::State& state) {
  run_expm(state, static_cast<std::uint64_t>(state.range(0)), 8, static_cast<std::uint64_t>(state.range(1)));
}
BENCHMARK(BM_ExpmHeisenbergColumns)
    ->Args({20, 1})
    ->Args({20, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
