/*
 * Compares the cost of getting csr matrices out of an EdModel with calling the operator builder
 * directly on the same ring. The benchmarks form two pairs: one matrix of all terms, and a split
 * into the zz part and the flip-flop part. Both sides of a pair use the same basis and term
 * helpers and report stored entries per second of wall-clock time, so the gap between them is what
 * the model adds. Models are made and destroyed with the clock paused.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "basis/packed_basis.hpp"
#include "interop/ed_model.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

// One bond per site, the last one wrapping round to site 0: with 24 sites it is (23,0).
std::vector<Coupling> ring_bonds(std::uint64_t sites, double coefficient) {
  std::vector<Coupling> out;
  for (std::uint64_t i = 0; i < sites; ++i) out.push_back(Coupling{{i, (i + 1) % sites}, coefficient});
  return out;
}

std::vector<OperatorSpec> zz_terms(std::uint64_t sites) {
  return {OperatorSpec::from_product(OpProduct::from_text("zz"), ring_bonds(sites, 1.0))};
}

// Both orders are needed for a Hermitian sum, since \"-+\" on a bond is the adjoint of \"+-\"
// there and the coefficient 0.5 is real.
std::vector<OperatorSpec> flip_terms(std::uint64_t sites) {
  return {OperatorSpec::from_product(OpProduct::from_text("+-"), ring_bonds(sites, 0.5)),
          OperatorSpec::from_product(OpProduct::from_text("-+"), ring_bonds(sites, 0.5))};
}

std::vector<OperatorSpec> ring_terms(std::uint64_t sites) {
  std::vector<OperatorSpec> terms = zz_terms(sites);
  // The range-for keeps the returned vector alive for the whole loop, so its elements can be moved
  // from.
  for (OperatorSpec& t : flip_terms(sites)) terms.push_back(std::move(t));
  return terms;
}

// With 24 sites and 12 up the basis has 2704156 states.
PackedBasis ring_basis(std::uint64_t sites) {
  return PackedBasis(SpinBasisBuilder(sites, 1).up(sites / 2).build());
}

// The same basis serves as row and column space, so the matrix is square.
Operator bare_build(const PackedBasis& basis, std::vector<OperatorSpec> terms, bool hermiticity) {
  return OperatorBuilder<PackedBasis>(basis, basis)
      .terms(std::move(terms))
      .hermiticity(hermiticity)
      .build(MatrixFormat::Csr);
}

// The reference: the bare builder on the same basis and thread count as the
// model's build.
void BM_EdModelBareBuild(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const PackedBasis basis = ring_basis(sites);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator op = bare_build(basis, ring_terms(sites), true);
    // Every iteration builds the same matrix, so the last count times the iterations is the total
    // used for the rate.
    entries = op.nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_EdModelBareBuild)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh model per iteration (made outside the timing), asked for csr.
void BM_EdModelMaterialized(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const PackedBasis basis = ring_basis(sites);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The optional allows the model to be destroyed by hand while the clock is paused; a plain
    // local would be destroyed at the end of the iteration, with the clock running.
    std::optional<EdModel<PackedBasis>> model;
    model.emplace(basis, ring_terms(sites));
    state.ResumeTiming();
    // The model is new in each iteration, so no matrix kept from an earlier one can answer this
    // call.
    entries = model->materialized(MatrixFormat::Csr)->nnz();
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_EdModelMaterialized)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the family: zz and the flip-flop terms built bare.
void BM_EdModelBareTwoBuilds(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const PackedBasis basis = ring_basis(sites);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator fixed = bare_build(basis, zz_terms(sites), true);
    const Operator flips = bare_build(basis, flip_terms(sites), false);
    // zz is diagonal and the flip-flop terms are off-diagonal, so the two matrices share no
    // position and their counts simply add.
    entries = fixed.nnz() + flips.nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_EdModelBareTwoBuilds)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// zz as fixed terms, the flip-flop terms as the component "J".
void BM_EdModelFamily(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const PackedBasis basis = ring_basis(sites);
  std::uint64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<EdModel<PackedBasis>> model;
    model.emplace(
        EdModel<PackedBasis>(basis, zz_terms(sites)).with_components({{"J", flip_terms(sites), 1.0}}));
    state.ResumeTiming();
    const auto family = model->operator_family(MatrixFormat::Csr);
    // \"J\" is the one component given to the model, so index 0 is the flip-flop matrix.
    entries = family->fixed().nnz() + family->components()->components()[0].op.nnz();
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    // family stays in scope past this reset, until the iteration ends with the clock running
    // again, so whatever it alone still owns is released in measured time.
    model.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_EdModelFamily)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
