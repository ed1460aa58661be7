/*
 * Builds scaled Gram matrices and adjoint products through CBLAS and finds the eigenvalues of
 * self-adjoint matrices through LAPACK. Shapes are validated before the result is allocated, and a
 * SingleThreadedBlas object is alive during every library call. For a Gram matrix a rank update
 * fills the lower triangle, which is then mirrored. The eigenvalue functions hand LAPACK a copy,
 * because the solver overwrites it, and turn to the Jacobi solver on the untouched input when that
 * input is not finite or LAPACK gives no usable answer.
 */
#include "backend/gram_eigenvalues.hpp"

#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>

#include "backend/blas_threads.hpp"
#include "backend/lapack_status.hpp"
#include "backend/dense_backend.hpp"
#include "backend/jacobi.hpp"
#include "core/complex.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"

namespace talvo::backend {
namespace {

// Needs a finished lower triangle, since the upper one is overwritten from it; the diagonal is
// left alone. With n = 2, c[2] (row 1, column 0) goes to c[1], conjugated for complex values.
template <typename T>
void mirror_lower(std::vector<T>& c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if constexpr (std::is_same_v<T, Complex>) {
        c[j * n + i] = std::conj(c[i * n + j]);
      } else {
        c[j * n + i] = c[i * n + j];
      }
    }
  }
}

bool finite_values(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return finite(x); });
}

// Jacobi eigenvalues of the lower triangle, sorted ascending.
std::vector<double> fallback_eigenvalues(std::span<const Complex> matrix, std::uint64_t n) {
  // The solver yields nothing for a non-finite entry in the triangle it reads or when the limit
  // runs out, so both cases end in the throw below. For n = 10 the limit is 64 * 100 = 6400 pair
  // visits.
  auto jacobi = jacobi_hermitian_eigen(matrix, n, kFallbackTolerance,
                                       fallback_iteration_limit(saturating_product(n, n)));
  if (!jacobi || !finite_values(jacobi->eigenvalues)) {
    throw TalvoError::unsupported_backend(
        "self-adjoint eigendecomposition failed in both backends; primary error: NoConvergence");
  }
  std::vector<double> values = std::move(jacobi->eigenvalues);
  // Jacobi leaves the eigenvalues in diagonal order, while LAPACK delivers them ascending; sorting
  // gives callers the same order from either path.
  std::stable_sort(values.begin(), values.end(),
                   [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  return values;
}

std::size_t gram_dimension(std::uint64_t rows, std::uint64_t cols, GramSide side) {
  return static_cast<std::size_t>(side == GramSide::Rows ? rows : cols);
}

}  // namespace

namespace {

// Row-major storage keeps lda at the column count of A for both sides; only n and k trade places.
// The factor 0.0 makes BLAS overwrite c instead of adding to it, and the strict upper triangle is
// not written.
void rank_update(std::span<const double> a, blasint n, blasint k, blasint lda, double scale, GramSide side,
                 double* c) {
  const SingleThreadedBlas single_threaded;
  cblas_dsyrk(CblasRowMajor, CblasLower, side == GramSide::Rows ? CblasNoTrans : CblasTrans, n, k, scale,
              a.data(), lda, 0.0, c, n);
}

void rank_update(std::span<const Complex> a, blasint n, blasint k, blasint lda, double scale, GramSide side,
                 Complex* c) {
  const SingleThreadedBlas single_threaded;
  cblas_zherk(CblasRowMajor, CblasLower, side == GramSide::Rows ? CblasNoTrans : CblasConjTrans, n, k, scale,
              a.data(), lda, 0.0, c, n);
  for (blasint i = 0; i < n; ++i) c[i * n + i].imag(0.0);
}

template <typename T>
std::vector<T> gram(std::span<const T> a, std::uint64_t rows, std::uint64_t cols, double scale,
                    GramSide side) {
  validate_dense(a.size(), rows, cols);
  const std::size_t n = gram_dimension(rows, cols, side);
  require_index_range(n, n);
  std::vector<T> c(n * n);
  // An empty inner dimension is an empty sum: a 3 x 0 matrix with GramSide::Rows gives nine zeros
  // without a BLAS call.
  if (n == 0 || rows == 0 || cols == 0) return c;
  require_index_range(rows, cols);
  const auto k = static_cast<blasint>(side == GramSide::Rows ? cols : rows);
  rank_update(a, static_cast<blasint>(n), k, static_cast<blasint>(cols), scale, side, c.data());
  mirror_lower(c, n);
  return c;
}

}  // namespace

std::vector<double> gram_matrix(std::span<const double> a, std::uint64_t rows, std::uint64_t cols,
                                double scale, GramSide side) {
  return gram(a, rows, cols, scale, side);
}

std::vector<Complex> gram_matrix(std::span<const Complex> a, std::uint64_t rows, std::uint64_t cols,
                                 double scale, GramSide side) {
  return gram(a, rows, cols, scale, side);
}

// The row-major buffer read column-major is the transpose, which for a
// symmetric matrix is itself and for a Hermitian one its conjugate: the
// eigenvalues are the same either way, so no copy into column order is needed.
std::vector<double> symmetric_eigenvalues(std::span<const double> matrix, std::uint64_t n) {
  validate_square_dense(matrix.size(), n);
  if (n == 0) return {};
  require_index_range(n, n);
  std::vector<double> a(matrix.begin(), matrix.end());
  std::vector<double> w(static_cast<std::size_t>(n));
  const auto dim = static_cast<lapack_int>(n);
  const bool input_finite = finite_values(matrix);
  const SingleThreadedBlas single_threaded;
  if (input_finite) {
    const lapack_int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'N', 'L', dim, a.data(), dim, w.data());
    // A failed work allocation is raised here, before the fallback, so that lack of memory is not
    // taken for a convergence failure. For n = 100 the reported size is 100 * 4 * 8 + 64 = 3264
    // bytes.
    refuse_lapack_memory(info, eigen_work_bytes(n, false, false));
    if (info == 0 && finite_values(w)) return w;
  }
  // Widens the original input, not a, whose contents dsyevd may have destroyed.
  std::vector<Complex> complex(matrix.begin(), matrix.end());
  return fallback_eigenvalues(complex, n);
}

std::vector<double> hermitian_eigenvalues(std::span<const Complex> matrix, std::uint64_t n) {
  validate_square_dense(matrix.size(), n);
  if (n == 0) return {};
  require_index_range(n, n);
  const bool input_finite = std::all_of(matrix.begin(), matrix.end(), [](Complex z) { return finite(z); });
  std::vector<Complex> a(matrix.begin(), matrix.end());
  std::vector<double> w(static_cast<std::size_t>(n));
  const auto dim = static_cast<lapack_int>(n);
  const SingleThreadedBlas single_threaded;
  if (input_finite) {
    const lapack_int info = LAPACKE_zheevd(LAPACK_COL_MAJOR, 'N', 'L', dim, a.data(), dim, w.data());
    refuse_lapack_memory(info, eigen_work_bytes(n, false, true));
    if (info == 0 && finite_values(w)) return w;
  }
  return fallback_eigenvalues(matrix, n);
}

std::vector<Complex> product_adjoint(std::span<const Complex> a, std::span<const Complex> b, std::uint64_t p,
                                     std::uint64_t q, std::uint64_t k) {
  validate_dense(a.size(), p, k);
  validate_dense(b.size(), q, k);
  require_index_range(p, q);
  std::vector<Complex> c(static_cast<std::size_t>(p * q));
  if (p == 0 || q == 0 || k == 0) return c;
  require_index_range(p, k);
  require_index_range(q, k);
  const Complex one(1.0, 0.0);
  const Complex zero(0.0, 0.0);
  const SingleThreadedBlas single_threaded;
  // Both operands are row-major with k columns, hence the leading dimension k for each, while the
  // result has q columns.
  cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasConjTrans, static_cast<blasint>(p), static_cast<blasint>(q),
              static_cast<blasint>(k), &one, a.data(), static_cast<blasint>(k), b.data(),
              static_cast<blasint>(k), &zero, c.data(), static_cast<blasint>(q));
  return c;
}

}  // namespace talvo::backend
