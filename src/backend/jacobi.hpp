#pragma once

// Cyclic Jacobi solvers: the backend's second dense solver, used when the
// LAPACK routine fails. Unlike the library routines they take their
// convergence tolerance and their iteration limit from the caller.
//
// An iteration is one visit of an index pair (p, q) in a sweep, whether or
// not a rotation is applied there, so `max_iterations` bounds the work
// strictly: a solve never makes more than `max_iterations` pair visits.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

namespace backend {

// Tolerance handed to the fallback solvers: 2^-46.
inline constexpr double kFallbackTolerance = 1.4210854715202004e-14;

// Iteration limit of the fallback for a matrix of `entries` values:
// max(1024, 64 * entries), or 2^64 - 1 (unlimited) from 2^58 entries on.
std::uint64_t fallback_iteration_limit(std::uint64_t entries) noexcept;

// rows * cols, saturating at 2^64 - 1.
std::uint64_t saturating_product(std::uint64_t rows, std::uint64_t cols) noexcept;

struct JacobiEigensystem {
  // Unordered eigenvalues.
  std::vector<double> eigenvalues;
  // n x n, column-major: eigenvector k occupies [k*n, (k+1)*n).
  std::vector<Complex> eigenvectors;
  // Pair visits made.
  std::uint64_t iterations = 0;
};

// Eigendecomposition of the Hermitian matrix whose lower triangle (row >=
// column, diagonal real part) is given in the row-major n x n `matrix`; the
// entries above the diagonal are not read. Converged when the Frobenius norm
// of the off-diagonal part is at most `tolerance` times the Frobenius norm of
// the matrix. Returns nothing when an entry read is not finite or when the
// limit is reached first.
std::optional<JacobiEigensystem> jacobi_hermitian_eigen(std::span<const Complex> matrix, std::uint64_t n,
                                                        double tolerance, std::uint64_t max_iterations);

struct JacobiSingularValues {
  // min(rows, cols) values in no particular order.
  std::vector<double> values;
  std::uint64_t iterations = 0;
};

// Singular values of the row-major rows x cols `matrix` by one-sided Jacobi:
// the min(rows, cols) columns (or rows) are rotated until every pair is
// orthogonal to within `tolerance` relative to the product of their norms.
// Returns nothing when an entry is not finite or when the limit is reached.
std::optional<JacobiSingularValues> jacobi_singular_values(std::span<const Complex> matrix,
                                                           std::uint64_t rows, std::uint64_t cols,
                                                           double tolerance, std::uint64_t max_iterations);

}  // namespace backend
}  // namespace talvo
