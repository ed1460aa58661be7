#include <benchmark/benchmark.h>

#include "basis/spinful_fermion_basis.hpp"

namespace {

// Builds the half-filled spinful chain of L sites, (L/2, L/2), and looks up
// the index of every state.
void BM_SpinfulBuild(benchmark::State& bench) {
  const auto sites = static_cast<std::uint64_t>(bench.range(0));
  std::uint64_t states = 0;
  for (auto _ : bench) {
    const auto basis = talvo::SpinfulFermionBasisBuilder(sites, sites / 2, sites / 2).build();
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < basis.len(); ++i) sum += basis.index(basis.state(i));
    benchmark::DoNotOptimize(sum);
    states = basis.len();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * states));
}
BENCHMARK(BM_SpinfulBuild)->Arg(14)->Unit(benchmark::kMillisecond);

}  // namespace
