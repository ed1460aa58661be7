// The symmetry-compatibility check against the build it guards, on the
// Heisenberg ring in its momentum-0, parity-1 sector at Sz = 0.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>

#include "heisenberg_ring.hpp"
#include "operator/operator_builder.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo::bench {
namespace {

SpinBasis1D ring_sector(std::uint64_t sites) {
  return SpinBasisBuilder(sites, 1).up(sites / 2).momentum(0).parity(1).build();
}

// The check alone: the terms against translation and reflection. The check
// reads no states, so its basis is the momentum-0, parity-1 sector of one
// up spin, which reaches 30 sites without enumerating 10^8 states.
void BM_SymmetryCheck(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(1).momentum(0).parity(1).build();
  const std::vector<OperatorSpec> terms = heisenberg_ring_terms(sites);
  for (auto _ : state) {
    require_symmetry_compatible(basis, std::span<const OperatorSpec>(terms));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(3 * sites) * state.iterations());
}
BENCHMARK(BM_SymmetryCheck)->Arg(24)->Arg(28)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The csr build of the same sector, check on or off (second argument), on
// one thread.
void BM_SymmetrySectorBuild(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const bool check = state.range(1) != 0;
  const SpinBasis1D basis = ring_sector(sites);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator op = OperatorBuilder<SpinBasis1D>(basis, basis)
                            .terms(heisenberg_ring_terms(sites))
                            .symmetry_compatibility(check)
                            .threads(1)
                            .build(MatrixFormat::Csr);
    entries = op.nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_SymmetrySectorBuild)
    ->Args({24, 0})
    ->Args({24, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace talvo::bench
