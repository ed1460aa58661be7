/*
 * Times two operations on a half-filled spin chain: enumerating its states, and mapping each state
 * back to its index. Both report throughput in states, so their rates compare directly.
 */
#include <benchmark/benchmark.h>

#include "basis/spin_basis.hpp"

namespace {

using talvo::SpinBasisBuilder;

// Builds the half-filled spin-1/2 chain of L sites.
void BM_SpinHalfBuild(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t states = 0;
  for (auto _ : state) {
    auto basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
    states = basis.len();
    benchmark::DoNotOptimize(basis);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(states) * state.iterations());
}
// With 28 sites and 14 up spins, one iteration builds C(28,14) = 40,116,600 states.
BENCHMARK(BM_SpinHalfBuild)->Arg(28)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looks up the index of every state of the half-filled chain.
void BM_SpinHalfIndex(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  // Built before the timed loop, so the cost of enumeration stays out of the lookup rate.
  auto basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < basis.len(); ++i) sum += basis.index(basis.state(i));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(basis.len()) * state.iterations());
}
BENCHMARK(BM_SpinHalfIndex)->Arg(28)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
