#include <benchmark/benchmark.h>

#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

std::vector<OperatorSpec> heisenberg_ring(std::uint64_t sites) {
  std::vector<Coupling> zz;
  std::vector<Coupling> half;
  for (std::uint64_t i = 0; i < sites; ++i) {
    zz.push_back(Coupling{{i, (i + 1) % sites}, 1.0});
    half.push_back(Coupling{{i, (i + 1) % sites}, 0.5});
  }
  return {OperatorSpec::from_product(OpProduct::from_text("zz"), zz),
          OperatorSpec::from_product(OpProduct::from_text("+-"), half),
          OperatorSpec::from_product(OpProduct::from_text("-+"), half)};
}

Operator build_ring(const SpinBasis1D& basis, std::uint64_t sites, MatrixFormat format, std::size_t threads) {
  return OperatorBuilder<SpinBasis1D>(basis, basis)
      .terms(heisenberg_ring(sites))
      .threads(threads)
      .build(format);
}

// The periodic Heisenberg ring at half filling, built in csr on one thread
// (the second argument is the worker count).
void BM_BuildHeisenberg(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  std::uint64_t entries = 0;
  for (auto _ : state) {
    const Operator op = build_ring(basis, sites, MatrixFormat::Csr, threads);
    entries = op.nnz();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_BuildHeisenberg)
    ->Args({20, 1})
    ->Args({24, 1})
    ->Args({24, 4})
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

// Applies the ring's csr matrix to a vector (its entries are real).
void BM_ApplyHeisenberg(benchmark::State& state) {
  const auto sites = static_cast<std::uint64_t>(state.range(0));
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  const Operator op = build_ring(basis, sites, MatrixFormat::Csr, 0);
  std::vector<Complex> x(op.cols(), Complex(1.0, 0.5));
  std::vector<Complex> y(op.rows());
  for (auto _ : state) {
    op.apply(x, y);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(op.nnz()) * state.iterations());
}
BENCHMARK(BM_ApplyHeisenberg)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
