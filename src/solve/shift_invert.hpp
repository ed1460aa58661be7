#pragma once

// Application of the Krylov operator of the complex-arithmetic eigensolvers:
// A itself, or the shifted inverse (A - sigma I)^-1 for the Shift target,
// through a factorisation or by restarted GMRES.

#include <memory>
#include <span>
#include <vector>

#include "backend/shifted_linear_solver.hpp"
#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// The factorisation of (A - sigma I) of one shift-invert solve, asked of the
// operator at most once and then handed to every Lanczos run of the solve.
class ShiftFactorization {
 public:
  // The operator's factorisation for sigma (null when it supplies none),
  // asked for on the first call only. An error of the operator is passed on
  // and the next call asks again.
  const ShiftedLinearSolver* obtain(const LinearOperator& a, double sigma) {
    if (!requested_) {
      solver_ = a.shifted_solver(sigma);
      requested_ = true;
    }
    return solver_.get();
  }
  bool requested() const noexcept { return requested_; }
  // Whether a factorisation is held (none once released or where none was
  // made).
  bool holds() const noexcept { return solver_ != nullptr; }
  // Takes a factorisation made beforehand (null: none), which every later
  // call hands out whatever its shift.
  void provide(std::unique_ptr<ShiftedLinearSolver> solver) noexcept {
    solver_ = std::move(solver);
    requested_ = true;
  }
  // Hands the factorisation over (null when none was made).
  std::unique_ptr<ShiftedLinearSolver> release() noexcept { return std::move(solver_); }

 private:
  bool requested_ = false;
  std::unique_ptr<ShiftedLinearSolver> solver_;
};

// The shift a shift-invert solve factorises at, and its factorisation (null
// where none can be made: the solve then runs GMRES at `sigma`).
struct PreparedShift {
  double sigma = 0.0;
  std::unique_ptr<ShiftedLinearSolver> solver;
  // Whether sigma was moved off the requested shift.
  bool moved = false;
};

// Factorises (A - sigma I): the operator's own factorisation (csc), else for
// an Operator held as csr, dia or dense a sparse LU of its entries gathered
// into compressed columns, when they and the gathering fit in memory. A
// shift on an eigenvalue leaves (A - sigma I) singular, or so nearly that
// the inverse's huge scale along the eigenvectors drowns the rest of the
// Krylov basis in rounding; such a shift (told by a failed factorisation,
// or by one solve with a seeded vector whose image exceeds 1/(kShiftMove
// s), s = ||(A - sigma I) v|| for a seeded unit v, at least a few ulps of
// sigma) is moved by kShiftMove s,
// first up, then down, then three times that, and refused with
// InvalidOptions naming it when every move is singular too. The moved
// shift only serves the factorisation: the solve answers the levels nearest
// the requested one (settled_nearest).
PreparedShift prepare_shift(const LinearOperator& a, double sigma, std::uint64_t seed);

// The factorisation of (A - sigma I) prepare_shift makes, with no test of
// its conditioning: null where the operator offers none and its entries
// cannot be gathered. A singular matrix is NotConverged.
std::unique_ptr<ShiftedLinearSolver> factorize_shift(const LinearOperator& a, double sigma);

// Of `values` (with their residuals), the levels nearest the shift `moved`
// that a solve there found, the positions of the k nearest `requested`,
// nearest first; empty when a level the solve did not find could still lie
// nearer `requested` than the k-th of them. Every such level lies at least
// D from `moved`, D the farthest found, so at least D - |moved - requested|
// from `requested`; a k-th distance beyond that bound by no more than the
// largest residual (within which each value is known) and the rounding of
// the distances counts as settled.
std::vector<std::size_t> settled_nearest(std::span<const double> values, std::span<const double> residuals,
                                         double requested, double moved, std::size_t k);

// The restart length of GMRES solves with (A - sigma I): its basis holds
// min(n, this) + 1 vectors.
inline constexpr std::size_t kGmresRestartLength = 256;

// y = A x for every target but Shift. For Shift, y = (A - sigma I)^-1 x by
// one solve of `solver` when one is given, else by restarted GMRES (restart
// length min(n, 256), at most max(max_iterations, 128) Arnoldi steps each,
// products of A that the iterations do not count,
// absolute tolerance min(0.1 tolerance, 1e-10) ||x||). GMRES failures are
// NotConverged with the Arnoldi steps taken and the residual; errors of A
// and of the solver are passed on. y must have the length of x; on failure
// its contents are unspecified.
void transformed_apply(const LinearOperator& a, const EigshOptions& options,
                       const ShiftedLinearSolver* solver, std::span<const Complex> x, std::span<Complex> y);

// The Krylov operator of a solve in complex arithmetic: transformed_apply.
inline void krylov_apply(const LinearOperator& a, const EigshOptions& options,
                         const ShiftedLinearSolver* solver, std::span<const Complex> x,
                         std::span<Complex> y) {
  transformed_apply(a, options, solver, x, y);
}
// The same in doubles: y = A x, or for Shift one real solve of `solver`;
// UnsupportedBackend "real shift-invert requires a reusable real
// factorization" when there is none.
void krylov_apply(const LinearOperator& a, const EigshOptions& options, const ShiftedLinearSolver* solver,
                  std::span<const double> x, std::span<double> y);

// y = A x with the operator's own product for the arithmetic.
inline void apply_operator(const LinearOperator& a, std::span<const Complex> x, std::span<Complex> y) {
  a.apply(x, y);
}
inline void apply_operator(const LinearOperator& a, std::span<const double> x, std::span<double> y) {
  a.apply_real(x, y);
}

}  // namespace talvo::solve
