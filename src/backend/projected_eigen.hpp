#pragma once

// Eigendecompositions of the small projected matrices of the Krylov solvers:
// the symmetric tridiagonal Lanczos matrix and the dense projections of the
// thick-restart solver. Unlike the general dense backend they report failure
// as an absent result, so the solvers can turn it into NotConverged with the
// work spent so far. Where the library's workspace cannot be mapped (see
// blas_threads.hpp), the Jacobi solver answers instead.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

namespace backend {

// Up to this order the library's divide-and-conquer tridiagonal solver
// works by plane rotations alone and needs no workspace of the BLAS; its
// QL/QR solver (dstev) never does. Above it, a projection's eigenproblem
// maps the library's workspace when the address space has room for it.
inline constexpr std::size_t kRotationsOnlyOrder = 25;

// Eigenvalues in no particular order; eigenvector l is the column
// vectors[l*p .. (l+1)*p) of the p x p decomposition.
template <typename Scalar>
struct ProjectedEigensystem {
  std::vector<double> values;
  std::vector<Scalar> vectors;
};

// Eigenpairs of the p x p symmetric tridiagonal matrix with the p diagonal
// entries and the p - 1 off-diagonal entries. Nothing when an entry is not
// finite, when the off-diagonal list has the wrong length or when both the
// library and the Jacobi fallback fail.
std::optional<ProjectedEigensystem<double>> tridiagonal_eigenpairs(std::span<const double> diagonal,
                                                                   std::span<const double> off_diagonal);

// Eigenpairs of the symmetric (real) or Hermitian (complex) p x p matrix,
// given whole and column-major in `matrix`. Nothing when an entry of the
// lower triangle is not finite or when both the library and the Jacobi
// fallback fail.
std::optional<ProjectedEigensystem<double>> symmetric_projection_eigenpairs(std::span<const double> matrix,
                                                                            std::uint64_t p);
std::optional<ProjectedEigensystem<Complex>> hermitian_projection_eigenpairs(std::span<const Complex> matrix,
                                                                             std::uint64_t p);

// Solves the n x n row-major system in place by LU with partial pivoting:
// on success `rhs` holds the solution and `matrix` the factors. False when
// the matrix is singular (a zero pivot) or the solution is not finite; the
// buffers are then unspecified.
bool solve_small_lu(std::span<Complex> matrix, std::size_t n, std::span<Complex> rhs);

}  // namespace backend
}  // namespace talvo
