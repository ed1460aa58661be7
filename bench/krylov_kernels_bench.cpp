/*
 * Times three numerical kernels apart from any solver: an inner product, the reorthogonalisation
 * of a vector against a basis, and a dense Hermitian eigendecomposition. Inputs are prepared
 * before the loops from fixed seeds or a formula.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "backend/dense_backend.hpp"
#include "solve/krylov_kernels.hpp"

namespace {

using talvo::Complex;

// <a, b> over vectors of state.range(0) entries.
void BM_StateInner(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::vector<Complex> a = talvo::solve::deterministic_start(n, 1);
  const std::vector<Complex> b = talvo::solve::deterministic_start(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(talvo::workflow::state_inner(a, b));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateInner)->Arg(1 << 20)->Arg(1 << 24);

// DGKS reorthogonalisation of one vector against a basis of 8 vectors.
void BM_DgksReorthogonalize(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<std::vector<Complex>> basis;
  // Seeds 0, 2, ..., 14 give eight vectors, the count that the factor 8 in the item total relies
  // on.
  for (std::uint64_t seed = 0; seed < 16; seed += 2)
    basis.push_back(talvo::solve::deterministic_start(n, seed));
  const std::vector<Complex> w0 = talvo::solve::deterministic_start(n, 99);
  std::vector<Complex> w = w0;
  for (auto _ : state) {
    // Puts the starting vector back so that passes do equal work; this copy of n entries is part
    // of the measured time.
    w = w0;
    benchmark::DoNotOptimize(talvo::solve::dgks_reorthogonalize_complex(basis, w));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(BM_DgksReorthogonalize)->Arg(1 << 20);

// Full Hermitian eigendecomposition of an n x n matrix.
void BM_HermitianEigenpairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Complex> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Only the lower triangle and a real diagonal are filled, and entries above it stay zero: m(1,
    // 0) is 0.5 + 0.1i, m(0, 1) is 0.
    for (std::size_t j = 0; j <= i; ++j) {
      m[i * n + j] = Complex(1.0 / static_cast<double>(i + j + 1), i == j ? 0.0 : 0.1);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(talvo::backend::hermitian_eigenpairs(m, n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HermitianEigenpairs)->Arg(256);

}  // namespace
