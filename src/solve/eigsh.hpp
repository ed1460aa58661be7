#pragma once

// The entry points of every partial eigen-solve. They check the request and
// route it: small operators to dense selection; a named Krylov dimension
// above 95 to one Lanczos run, 95 and below to thick restart; no Krylov
// dimension to expanding Lanczos, runs whose dimension doubles after each
// failure within the iteration budget, with a dense fallback up to n = 2048.

#include <optional>
#include <span>

#include "operator/linear_operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// Dense route: n <= 128, or n <= 256 without krylov_dimension.
inline constexpr std::uint64_t kDenseDimension = 128;
inline constexpr std::uint64_t kDenseDimensionOpen = 256;
// Named Krylov dimensions above this take one Lanczos run.
inline constexpr std::uint64_t kLanczosThreshold = 95;
// Expanding Lanczos falls back to dense diagonalisation up to this n.
inline constexpr std::uint64_t kDenseFallbackDimension = 2048;

// Bytes a dense solve of an n x n operator holds at its peak beside the
// dense library's workspace: the dense matrix, a copy for the solver, its
// column-major copy and LAPACK's workspace (zheevd's n^2 complex and 2 n^2
// real numbers beside the matrix, dsyevd's 2 n^2 real ones). Saturates.
std::uint64_t dense_solve_bytes(std::uint64_t n, bool complex_matrix) noexcept;

// Bytes the first Krylov run of a solve of an n-state operator holds beside
// its vectors: on the Lanczos route the eigenvectors of its m x m
// tridiagonal projection and the divide-and-conquer solver's work (the
// thick-restart projections are small), and under an address-space limit
// the dense library's workspace that the projection's solver maps (0 on the
// dense route).
std::uint64_t krylov_projection_bytes(const EigshOptions& options, std::uint64_t n) noexcept;

// The Krylov vectors of length n that the first run of a solve of an n-state
// operator holds at once (0 on the dense route), judged before the operator
// is built, with the refusals of that run that need no operator, in its
// order: a budget that leaves no run longer than eigenpairs where no dense
// fallback answers (InvalidOptions "the effective Krylov dimension must
// exceed eigenpairs; ..."), then each Krylov block the run reserves, beside
// `held` bytes already held, `scalar_bytes` a scalar (8 for a real solve, 16
// for a complex one): InvalidOptions "a Krylov basis of {m} vectors of length
// {n} cannot be held". `options` have passed validate(n).
std::uint64_t judge_first_krylov_run(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                     std::uint64_t held);

// DimensionMismatch "eigsh requires a square operator" for a non-square
// operator; the errors of EigshOptions::validate; then the routed solve.
Eigensystem eigsh(const LinearOperator& a, const EigshOptions& options);

// The same with a start vector, which is also validated. On the dense route
// it is not used and the result equals that of eigsh.
Eigensystem eigsh_with_initial(const LinearOperator& a, const EigshOptions& options,
                               std::span<const Complex> start);

// The Krylov routes (options validated, A square). Iterations of a result
// include those of every failed run before it; when the runs cannot grow
// any more, NotConverged reports all failed runs' iterations and the last
// run's residual.
Eigensystem expanding_lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                                    std::optional<std::span<const Complex>> start);

}  // namespace talvo::solve
