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

// The eigenpairs of a Hermitian n x n matrix with the eigenvectors kept as
// one column-major matrix: eigenvector k is column k, starting at k * n.
// Real symmetric input is decomposed in real arithmetic and its vectors are
// held as doubles (their imaginary parts are zero); other input has complex
// vectors.
struct HermitianEigenmatrix {
  std::uint64_t n = 0;
  std::vector<double> eigenvalues;
  bool real = false;
  std::vector<double> real_vectors;      // when `real`
  std::vector<Complex> complex_vectors;  // otherwise

  // Entry i of eigenvector k.
  Complex entry(std::uint64_t i, std::uint64_t k) const {
    return real ? Complex(real_vectors[k * n + i], 0.0) : complex_vectors[k * n + i];
  }
  // Eigenvector k as complex values.
  std::vector<Complex> vector(std::uint64_t k) const {
    std::vector<Complex> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = entry(i, k);
    return v;
  }
  // Every eigenvector, the form of HermitianEigensystem.
  std::vector<std::vector<Complex>> vector_list() const {
    std::vector<std::vector<Complex>> vectors;
    vectors.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) vectors.push_back(vector(k));
    return vectors;
  }
};

// Eigenvalues and right eigenvectors of a general matrix, in the order the
// decomposition delivers them.
struct ComplexEigensystem {
  std::vector<Complex> eigenvalues;
  std::vector<std::vector<Complex>> eigenvectors;
};

// The complex Schur form A = Z T Z^H of a general n x n matrix, both factors
// row-major: T upper triangular with the eigenvalues on its diagonal, Z
// unitary with the Schur vectors as its columns (Z(i, k) = vectors[i n + k]).
// For a normal matrix (a unitary one, say) T is diagonal up to rounding and
// the Schur vectors are orthonormal eigenvectors, also inside degenerate
// eigenspaces.
struct ComplexSchur {
  std::vector<Complex> schur_form;
  std::vector<Complex> vectors;
  // diag(T), in the order of the decomposition.
  std::vector<Complex> eigenvalues;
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
// When every entry below the diagonal has a zero imaginary part the matrix
// is real symmetric and LAPACK's real routine (dsyevd) decomposes it; its
// eigenvalues agree with the complex routine's to rounding, and its
// eigenvectors are real, as the complex routine's are for such a matrix.
HermitianEigensystem hermitian_eigenpairs(std::span<const Complex> buffer, std::uint64_t n);
// The same eigenpairs with the eigenvectors as one matrix.
HermitianEigenmatrix hermitian_eigenmatrix(std::span<const Complex> buffer, std::uint64_t n);

// Eigenvalues and right eigenvectors of a general n x n matrix.
ComplexEigensystem complex_eigenpairs(std::span<const Complex> buffer, std::uint64_t n);

// The complex Schur form of a general n x n matrix (no reordering).
// UnsupportedBackend "complex eigendecomposition failed: NoConvergence" when
// the decomposition fails or its input or output is not finite.
ComplexSchur complex_schur(std::span<const Complex> buffer, std::uint64_t n);

// The min(rows, cols) singular values of a rows x cols matrix, unordered.
std::vector<double> singular_values(std::span<const Complex> buffer, std::uint64_t rows, std::uint64_t cols);

// ||U^H U - I||_F / n; 0 for n = 0.
double unitarity_residual(std::span<const Complex> buffer, std::uint64_t n);

// exp(c H) = V diag(exp(c * lambda)) V^H of the Hermitian n x n matrix H
// (lower triangle read), row-major.
std::vector<Complex> spectral_exponential(std::span<const Complex> hermitian, std::uint64_t n,
                                          Complex coefficient);

// V diag(factors) V^H, row-major rows x rows, for the row-major rows x m
// matrix V, m = factors.size(). DimensionMismatch as `validate_dense` when V
// has another size.
std::vector<Complex> diagonal_similarity(std::span<const Complex> v, std::span<const Complex> factors,
                                         std::uint64_t rows);

// a * b for two row-major n x n matrices.
std::vector<Complex> dense_product(std::span<const Complex> a, std::span<const Complex> b, std::uint64_t n);

}  // namespace backend
}  // namespace talvo
