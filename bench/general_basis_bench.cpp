/*
 * Times the reduction of a half-filled spin basis to a single symmetry sector. The symmetry maps
 * are built once, and each pass then moves a newly built parent basis into the reduction.
 * Throughput counts the parent states that go in, not the size of the reduced basis.
 */
#include <benchmark/benchmark.h>

#include <numeric>

#include "basis/general_basis.hpp"
#include "basis/spin_basis.hpp"

namespace {

using namespace talvo;

// Spin-1/2 ring of L sites at half filling reduced by translation (k = 0),
// reflection and spin flip; items are parent states.
void BM_GeneralBasisBuild(benchmark::State& state) {
  const auto L = static_cast<std::uint64_t>(state.range(0));
  std::vector<std::uint64_t> t(L), p(L), id(L);
  for (std::uint64_t i = 0; i < L; ++i) {
    t[i] = (i + 1) % L;
    p[i] = L - 1 - i;
    id[i] = i;
  }
  auto T = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, t, std::nullopt, false));
  auto P = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, p, std::nullopt, false));
  // The spin flip leaves sites in place (`id`) and swaps the two local values, so {1, 0} sends 0
  // to 1 and 1 to 0.
  auto Z = shared_lattice_map<PackedState>(
      LatticeSymmetryMap::make(2, id, std::vector<std::vector<std::uint64_t>>(L, {1, 0}), false));
  std::uint64_t parent_states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto parent = SpinBasisBuilder(L, 1).up(L / 2).build();
    parent_states = parent.len();
    state.ResumeTiming();
    auto basis = GeneralBasis<SpinBasis1D>::from_reducer_impl(
        std::move(parent), SymmetryReducer<PackedState>().with_map(T, 0).with_map(P, 0).with_map(Z, 0), false,
        false);
    benchmark::DoNotOptimize(basis.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(parent_states) * state.iterations());
}
BENCHMARK(BM_GeneralBasisBuild)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
