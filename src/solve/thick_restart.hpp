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

}  // namespace talvo::solve
