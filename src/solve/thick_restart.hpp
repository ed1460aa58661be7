#pragma once

// Thick-restart Lanczos with locking, for a small Krylov dimension m. Each
// cycle extends a basis of at most m vectors (the unconverged Ritz vectors
// kept from the previous cycle, or a start vector) by Lanczos steps with
// full orthogonalisation, keeping the image of every basis vector under the
// Krylov operator, diagonalises the projection, and locks the Ritz pairs
// that have converged; later bases stay orthogonal to the locked vectors.
// With the Shift target the Krylov operator is (A - sigma I)^-1; reported
// eigenvalues are always Rayleigh quotients of A.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "backend/shifted_linear_solver.hpp"
#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"
#include "solve/krylov_block.hpp"

namespace talvo::solve {

// m = min(krylov_dimension, n), or min(max(4k + 24, 32), n) without one.
std::uint64_t thick_restart_dimension(const EigshOptions& options, std::uint64_t n) noexcept;

// The solve in doubles: A must be real, the start vector's imaginary parts
// are dropped, and the Shift target needs a real factorisation (else
// UnsupportedBackend "real shift-invert requires a reusable real
// factorization" at the first expansion). The factorisation is owned by the
// call. Iterations count the applications of the Krylov operator over all
// cycles; max_iterations bounds them. A cycle that neither applies the
// operator nor locks a pair ends the solve with NotConverged.
Eigensystem thick_restarted_eigsh_real(const LinearOperator& a, const EigshOptions& options,
                                       std::optional<std::span<const Complex>> start,
                                       std::unique_ptr<ShiftedLinearSolver> factorization);
// The same in complex arithmetic; the shifted inverse is applied through
// transformed_apply (the factorisation, or GMRES without one).
Eigensystem thick_restarted_eigsh_complex(const LinearOperator& a, const EigshOptions& options,
                                          std::optional<std::span<const Complex>> start,
                                          std::unique_ptr<ShiftedLinearSolver> factorization);

// Both solvers answer only after a deflated check: once k pairs are locked,
// a cycle starts from a fresh seeded vector orthogonal to every locked
// vector, and any Ritz value of it that provably beats the worst answered
// eigenvalue by more than the tolerance (a Ritz value of the Krylov
// operator lies inside the spectrum left after deflation; for
// SmallestMagnitude the bound comes from the Ritz values of A^2) sends the
// solve on to lock that pair too. A check that finds nothing better
// answers only once its own best Ritz pair settles it: converged, or with a
// residual interval around its value that reaches nothing beyond the worst
// answered eigenvalue (an interval of 100 residuals once the search is
// known to miss levels: after a caller's start vector, and once a check has
// found a missed level); until then it restarts from that pair. The answer
// is the best k of the locked pairs. The check's applications count in the
// iterations and in the budget.
//
// A pair converges when its residual is at most
// tolerance * max(|lambda|, min(1, s)), s a lower bound of ||A|| that the
// solve has seen (image and Ritz-vector norms; one product with a seeded
// vector for shift-invert): the plain tolerance * max(|lambda|, 1) for
// operators of norm 1 or more, relative to the operator's size below.

// ||A v|| for the unit vector v seeded with `seed`: a lower bound of ||A||
// from one product, for the shift-invert solves, whose Krylov operator
// tells nothing of A's size. The last argument picks the arithmetic.
double probe_operator_scale(const LinearOperator& a, std::size_t n, std::uint64_t seed, double);
double probe_operator_scale(const LinearOperator& a, std::size_t n, std::uint64_t seed, Complex);

// The Ritz pairs a Lanczos run has answered, unit vectors with their
// Rayleigh quotients and residuals, in the run's selection order.
template <typename Scalar>
struct AnsweredPairs {
  KrylovBlock<Scalar> vectors;
  std::vector<double> values;
  std::vector<double> residuals;
};

// The work a solve has done so far.
struct KrylovCounters {
  std::uint64_t iterations = 0;
  std::uint64_t passes = 0;
  std::uint64_t second_passes = 0;
  // Start vectors drawn from the seed (draw d uses d * 0x9E3779B9 + seed).
  std::uint64_t draws = 0;
  // A lower bound of ||A|| seen so far (0: none yet).
  double operator_scale = 0.0;
  // The search began from the caller's start vector, which may lack
  // components on wanted eigenvectors.
  bool caller_start = false;
};

// Confirms the answered pairs of a Lanczos run by deflated check cycles of
// at most `dimension` vectors, locking what the checks find, within
// `budget` applications of the Krylov operator over the whole solve
// (counters included). `solver` is the factorisation of the Shift target or
// null (the complex path then solves iteratively).
Eigensystem confirm_answered(const LinearOperator& a, const EigshOptions& options,
                             const ShiftedLinearSolver* solver, AnsweredPairs<double> answered,
                             KrylovCounters counters, std::uint64_t dimension, std::uint64_t budget);
Eigensystem confirm_answered(const LinearOperator& a, const EigshOptions& options,
                             const ShiftedLinearSolver* solver, AnsweredPairs<Complex> answered,
                             KrylovCounters counters, std::uint64_t dimension, std::uint64_t budget);

}  // namespace talvo::solve
