#pragma once

// Dense linear algebra over LAPACK/BLAS. Buffers are row-major complex
// matrices, entry (i, j) at i * cols + j; every function only reads its
// buffers and returns newly allocated results.
//
// The Hermitian eigendecomposition and the singular values fall back to the
// cyclic Jacobi solvers of jacobi.hpp when LAPACK fails. A LAPACK run also
// counts as failed when its input or its output holds a NaN or an infinity,
// so a non-finite spectrum is never returned as a success.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

// Ascending eigenvalues with orthonormal eigenvectors; eigenvectors[k]
// belongs to eigenvalues[k].
struct HermitianEigensystem {
  std::vector<double> eigenvalues;
  std::vector<std::vector<Complex>> eigenvectors;
};

// Eigenvalues and right eigenvectors of a general matrix, in the order the
// decomposition delivers them.
struct ComplexEigensystem {
  std::vector<Complex> eigenvalues;
  std::vector<std::vector<Complex>> eigenvectors;
};

namespace backend {

// UnsupportedBackend when a rows x cols matrix exceeds the 32-bit index range
// of the dense library.
void require_index_range(std::uint64_t rows, std::uint64_t cols);

// DimensionMismatch "dense backend expected {rows*cols} values for a
// {rows}x{cols} matrix, got {length}" unless length == rows * cols
// (saturating).
void validate_dense(std::uint64_t length, std::uint64_t rows, std::uint64_t cols);

// DimensionMismatch "dense backend expected {n*n} values for a {n}x{n}
// matrix, got {length}" unless length == n * n (saturating).
void validate_square_dense(std::uint64_t length, std::uint64_t n);

// Eigenpairs of the Hermitian matrix given by the lower triangle (row >=
// column) of the n x n buffer; the entries above the diagonal are not read.
HermitianEigensystem hermitian_eigenpairs(std::span<const Complex> buffer, std::uint64_t n);

// Eigenvalues and right eigenvectors of a general n x n matrix.
ComplexEigensystem complex_eigenpairs(std::span<const Complex> buffer, std::uint64_t n);

// The min(rows, cols) singular values of a rows x cols matrix, unordered.
std::vector<double> singular_values(std::span<const Complex> buffer, std::uint64_t rows, std::uint64_t cols);

// ||U^H U - I||_F / n; 0 for n = 0.
double unitarity_residual(std::span<const Complex> buffer, std::uint64_t n);

// exp(c H) = V diag(exp(c * lambda)) V^H of the Hermitian n x n matrix H
// (lower triangle read), row-major.
std::vector<Complex> spectral_exponential(std::span<const Complex> hermitian, std::uint64_t n,
                                          Complex coefficient);

// a * b for two row-major n x n matrices.
std::vector<Complex> dense_product(std::span<const Complex> a, std::span<const Complex> b, std::uint64_t n);

}  // namespace backend
}  // namespace talvo
