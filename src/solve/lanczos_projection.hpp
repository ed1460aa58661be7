#pragma once

// The short Lanczos projection behind the Krylov exponentials: the plain
// three-term recurrence from one start vector, stopped at a step limit or at
// breakdown, with the eigendecomposition of the tridiagonal matrix it
// produces. Breakdown is judged relative to the operator's scale, so that a
// model in other units gives the same projection. A projection whose step limit is the whole space (dimension
// >= n) is fully reorthogonalised, so that it is exact as its error bound of 0 claims; shorter ones are not
// reorthogonalised.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "core/thresholds.hpp"
#include "operator/linear_operator.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {

// Krylov breakdown judged against the operator's scale (a lower estimate of
// its norm, such as the largest ||A q|| a recurrence has seen): a model
// written in other units breaks down at the same step. A zero operator
// (scale 0) breaks down at once.
constexpr bool relative_breakdown(double residual, double scale) noexcept {
  return residual <= kBreakdown * scale;
}

// The Krylov basis vectors q_0 .. q_{k-1}, in doubles (first alternative)
// when the operator and the start vector are real, else complex.
using ProjectedBasis = std::variant<KrylovBlock<double>, KrylovBlock<Complex>>;

// The projection of one start vector v. Immutable once returned.
struct LanczosProjection {
  ProjectedBasis basis;
  // The eigenvalues theta_i of the k x k tridiagonal matrix T, in the
  // eigensolver's order.
  std::vector<double> ritz_values;
  // The unit eigenvectors of T stored by columns: V[r, i] at i * k + r.
  std::vector<double> ritz_vectors;
  // ||v||.
  double initial_norm = 0.0;
  // The norm of the residual that ended the recurrence; 0 when empty.
  double residual_norm = 0.0;
  // The operator's scale the breakdown is judged against: the largest
  // ||A q_j|| the recurrence saw, from its coefficients (0 when empty).
  double scale = 1.0;
  // V[0, i] and V[0, i] V[k-1, i] per Ritz pair: the weights of the
  // exponential and of its error bound.
  std::vector<double> first_components;
  std::vector<double> edge_weights;

  // k, the number of basis vectors (and of Ritz pairs).
  std::size_t size() const noexcept { return ritz_values.size(); }
  bool is_real() const noexcept { return basis.index() == 0; }
  // Whether the recurrence ended in breakdown: the Krylov space is invariant
  // (to rounding) and the projection's exponential is exact on it.
  bool invariant() const noexcept { return relative_breakdown(residual_norm, scale); }
  double ritz_vector(std::size_t row, std::size_t column) const noexcept {
    return ritz_vectors[column * size() + row];
  }
};

// The projection of `initial` (length n, only read) with at most
// max(min(dimension, n), 1) steps. A start vector of norm at most 2^-52
// gives the empty complex projection without touching the operator. The
// operator is applied exactly k times, through `apply_real` when it is real
// and every imaginary part of the start vector is exactly 0, else through
// `apply`. Errors: the operator's own, unchanged; NotHermitian when, in
// complex arithmetic, some <q_j, A q_j> has an imaginary part above 1e-10
// ||A q_j||;
// NotConverged (steps, +inf) when a coefficient of the recurrence is not
// finite or the tridiagonal eigenproblem fails; InvalidOptions when the
// basis cannot be held.
LanczosProjection lanczos_projection(const LinearOperator& op, std::span<const Complex> initial,
                                     std::uint64_t dimension);

// The same projection's coefficients without its basis (left empty): the
// plain recurrence keeps only the last two vectors, so that a run of any
// length costs O(n) memory. Its tridiagonal matrix, Ritz pairs, residual and
// scale are those lanczos_projection gives for a `dimension` below n;
// larger ones are taken as n - 1 (a whole space would need the basis to be
// kept orthonormal). It serves to judge how far a projection of that length
// would reach, not to evolve with it.
LanczosProjection lanczos_coefficients(const LinearOperator& op, std::span<const Complex> initial,
                                       std::uint64_t dimension);

}  // namespace talvo::solve
