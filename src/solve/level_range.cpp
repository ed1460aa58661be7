/*
 * Projects the operator onto a small Krylov space and takes the extreme eigenvalues of the
 * resulting tridiagonal matrix. Only the matrix entries accumulate from pass to pass. Basis
 * vectors are overwritten and never reorthogonalised.
 */
#include "solve/level_range.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "backend/projected_eigen.hpp"
#include "core/thresholds.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {

std::optional<LevelRange> estimate_level_range(const LinearOperator& a, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(a.shape().cols);
  if (n == 0) return std::nullopt;
  std::vector<Complex> previous(n, Complex(0.0, 0.0));
  std::vector<Complex> v(n);
  std::vector<Complex> w(n);
  deterministic_start_into(std::span<Complex>(v), seed);
  std::vector<double> alphas;
  std::vector<double> betas;
  const std::uint64_t steps = std::min<std::uint64_t>(kLevelRangeSteps, n);
  // Zero, like previous, so the first pass subtracts only the alpha term.
  double beta = 0.0;
  for (std::uint64_t j = 0; j < steps; ++j) {
    a.apply(v, w);
    // w = A v - alpha v - beta v_previous, the three-term recurrence.
    const double alpha = inner(v, w).real();
    for (std::size_t i = 0; i < n; ++i) w[i] -= alpha * v[i] + beta * previous[i];
    alphas.push_back(alpha);
    beta = vector_norm(w);
    if (!std::isfinite(alpha) || !std::isfinite(beta)) return std::nullopt;
    // An invariant subspace ends the run: its Ritz values are eigenvalues.
    if (j + 1 == steps || beta <= kBreakdown * std::max(std::fabs(alpha), 1.0)) break;
    // Reached only when another pass follows, so m passes leave m alphas and m - 1 betas, as a
    // tridiagonal matrix needs.
    betas.push_back(beta);
    // Keeps the current vector as previous; the older one, now in v, is overwritten from w.
    std::swap(previous, v);
    for (std::size_t i = 0; i < n; ++i) v[i] = w[i] / beta;
  }
  const auto eigen = backend::tridiagonal_eigenpairs(alphas, betas);
  if (!eigen || eigen->values.empty()) return std::nullopt;
  const auto [low, high] = std::minmax_element(eigen->values.begin(), eigen->values.end());
  return LevelRange{*low, *high};
}

}  // namespace talvo::solve
