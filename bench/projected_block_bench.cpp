#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "heisenberg_ring.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

// The Heisenberg ring at half filling from its momentum sectors: each sector
// model built on its reduced basis, each projector from the reduced basis
// vectors; the timed step lifts them back into one csr operator on the
// parent sector, isometry test included, on the calling thread.
void BM_ProjectedBlockMaterialize(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D parent_basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  const PackedBasis parent(parent_basis);
  std::vector<std::pair<PackedOperatorModel, Operator>> sectors;
  for (std::uint64_t k = 0; k < sites; ++k) {
    const SpinBasis1D sector =
        SpinBasisBuilder(sites, 1).up(sites / 2).momentum(static_cast<std::int32_t>(k)).build();
    const BasisProjector p = BasisProjector::between(PackedBasis(sector), parent);
    Operator h = OperatorBuilder<SpinBasis1D>(sector, sector)
                     .terms(bench::heisenberg_ring_terms(sites))
                     .threads(1)
                     .build(MatrixFormat::Csr);
    sectors.emplace_back(PackedOperatorModel::make(std::move(h)),
                         Operator::from_triplets(p.parent_dimension(), p.reduced_dimension(),
                                                 *p.stored_triplets(), MatrixFormat::Csc));
  }
  std::uint64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pairs = sectors;
    state.ResumeTiming();
    const PackedOperatorModel lifted =
        PackedOperatorModel::from_projected_blocks(std::move(pairs), MatrixFormat::Csr, 1e-10, 1);
    entries = lifted.fixed().nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["parent_dim"] = static_cast<double>(parent_basis.len());
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<std::int64_t>(parent_basis.len()) * state.iterations());
}
BENCHMARK(BM_ProjectedBlockMaterialize)->Arg(12)->Arg(18)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
