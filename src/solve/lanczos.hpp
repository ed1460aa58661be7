#pragma once

// Selected eigenpairs of a Hermitian operator from one Lanczos run with full
// reorthogonalisation: the whole Krylov basis is built (at an invariant
// subspace the run goes on from a fresh seeded vector orthogonal to it) and
// the tridiagonal matrix is diagonalised once. The converged Ritz pairs are
// confirmed by the deflated check of thick_restart.hpp before they are
// answered; where some did not converge, the run either fails with
// NotConverged or (carry_on) leaves them to the deflated restarts of the
// check, which search for them within the budget. The run works in doubles when the operator, the start vector
// and (for Shift) the factorisation allow it; with the Shift target it runs
// on (A - sigma I)^-1 and reports Rayleigh quotients of A.

#include <cstdint>
#include <optional>
#include <span>

#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"
#include "solve/shift_invert.hpp"

namespace talvo::solve {

// The Krylov dimension of a run: krylov_dimension or max(8k + 64, 256),
// capped by max_iterations and n.
std::uint64_t lanczos_dimension(const EigshOptions& options, std::uint64_t n) noexcept;
// The Krylov dimension of the deflated check that confirms the pairs of a
// one-basis run of `run_length` vectors: max(32, 2k), or the run's own
// length for smallest_magnitude (whose interior a short space does not
// resolve).
std::uint64_t lanczos_check_dimension(const EigshOptions& options, std::uint64_t run_length) noexcept;

// One Lanczos run with the caller's options, which the entry points have
// validated, carrying on past unconverged pairs. Iterations are the
// applications of the Krylov operator.
Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start);

// The same, taking the factorisation of (A - sigma I) from `factorization`,
// which asks the operator for it on first use only, so that successive runs
// of one solve share a single factorisation.
Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization);

// The same within `budget` applications of the Krylov operator over the run
// and its deflated check (max_iterations above; the expanding route passes
// what the caller's max_iterations leaves). Without carry_on a run whose
// pairs have not all converged fails with NotConverged at once, and
// `shortfall`, when given, receives the Ritz value of its worst pair (the
// one whose residual the error reports) and the operator's scale that the
// convergence test used.
struct RunShortfall {
  double value = 0.0;
  double scale = 0.0;
};
Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization,
                          std::uint64_t budget, bool carry_on, RunShortfall* shortfall = nullptr);

}  // namespace talvo::solve
