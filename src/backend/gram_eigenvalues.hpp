#pragma once

// Gram matrices, eigenvalues without eigenvectors and adjoint products over
// BLAS/LAPACK. Buffers are row-major; every function only reads its inputs.

#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"

namespace talvo::backend {

// Which Gram matrix of a rows x cols matrix A: A A^H (rows x rows) or A^H A
// (cols x cols). Both have the same nonzero eigenvalues.
enum class GramSide : std::uint8_t { Rows, Columns };

// scale * A A^H or scale * A^H A, every entry of the result written (the
// upper triangle mirrors the lower one).
std::vector<double> gram_matrix(std::span<const double> a, std::uint64_t rows, std::uint64_t cols,
                                double scale, GramSide side);
std::vector<Complex> gram_matrix(std::span<const Complex> a, std::uint64_t rows, std::uint64_t cols,
                                 double scale, GramSide side);

// Ascending eigenvalues of a symmetric (Hermitian) n x n matrix given in full.
// Falls back to the Jacobi solver when LAPACK fails or returns non-finite
// values; UnsupportedBackend when both fail.
std::vector<double> symmetric_eigenvalues(std::span<const double> matrix, std::uint64_t n);
std::vector<double> hermitian_eigenvalues(std::span<const Complex> matrix, std::uint64_t n);

// A B^H for A of shape p x k and B of shape q x k: the p x q matrix whose
// entry (i, j) is sum_l A(i, l) conj(B(j, l)).
std::vector<Complex> product_adjoint(std::span<const Complex> a, std::span<const Complex> b, std::uint64_t p,
                                     std::uint64_t q, std::uint64_t k);

}  // namespace talvo::backend
