#include "backend/dense_backend.hpp"

// LAPACK's complex types are layout-compatible with std::complex; name them
// so before any LAPACK or OpenBLAS header picks the C99 types.
#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "backend/blas_threads.hpp"
#include "backend/lapack_status.hpp"
#include "backend/jacobi.hpp"
#include "core/complex.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"

namespace talvo::backend {
namespace {

// The fault that the test suite set for this thread (see
// exchange_primary_fault): 0 none, 1 the LAPACK step fails, 2 it returns a
// NaN.
enum class PrimaryFault : std::uint8_t { None, Fail, NonFinite };

[[gnu::tls_model("initial-exec")]] thread_local PrimaryFault injected_fault = PrimaryFault::None;

// Whether real symmetric input takes the real routine (the test suite turns
// it off to compare with the complex routine).
[[gnu::tls_model("initial-exec")]] thread_local bool real_route = true;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

bool all_finite(std::span<const Complex> values) {
  return std::all_of(values.begin(), values.end(), [](Complex z) { return finite(z); });
}

}  // namespace

// LAPACK indexes with 32-bit integers and sizes its workspaces from them; the
// largest workspace any routine here needs is about 2 n^2 + 5 n + 1 entries
// (zheevd). Larger problems are refused instead of overflowing inside LAPACK
// or BLAS.
void require_index_range(std::uint64_t rows, std::uint64_t cols) {
  const bool fits = saturating_product(rows, cols) <= 1'024'000'000 &&
                    std::max(rows, cols) <= static_cast<std::uint64_t>(INT_MAX / 8);
  if (!fits) {
    throw TalvoError::unsupported_backend("dense matrix of shape (" + std::to_string(rows) + ", " +
                                          std::to_string(cols) + ") exceeds the dense library's index range");
  }
}

namespace {

std::vector<std::vector<Complex>> conjugated_columns(const std::vector<Complex>& column_major,
                                                     std::size_t n) {
  std::vector<std::vector<Complex>> vectors(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Complex* column = column_major.data() + k * n;
    vectors[k].resize(n);
    for (std::size_t i = 0; i < n; ++i) vectors[k][i] = std::conj(column[i]);
  }
  return vectors;
}

// The lower triangle (row >= column) of the row-major buffer, diagonal real
// parts only, as LAPACK reads it.
bool lower_triangle_finite(std::span<const Complex> buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!finite(buffer[i * n + j])) return false;
    }
    if (!std::isfinite(buffer[i * n + i].real())) return false;
  }
  return true;
}

// The LAPACK self-adjoint decomposition, or nothing when it fails, when its
// input is not finite or when its output is not finite.
//
// The row-major buffer is copied transposed, so LAPACK sees A itself in
// column-major order and reads its lower triangle; the eigenvectors come
// back as contiguous columns. (The upper-triangle path of the library's
// Hermitian tridiagonal reduction crashes at some sizes between about 260
// and 400 on this platform, so it is never used.)
std::optional<HermitianEigenmatrix> primary_hermitian(std::span<const Complex> buffer, std::size_t n) {
  if (injected_fault == PrimaryFault::Fail) return std::nullopt;
  if (!lower_triangle_finite(buffer, n)) return std::nullopt;
  std::vector<Complex> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a[j * n + i] = buffer[i * n + j];
  std::vector<double> w(n);
  const auto dim = static_cast<lapack_int>(n);
  const lapack_int info = single_threaded_blas(
      [&] { return LAPACKE_zheevd(LAPACK_COL_MAJOR, 'V', 'L', dim, a.data(), dim, w.data()); });
  refuse_lapack_memory(info, eigen_work_bytes(n, true, true));
  if (info != 0) return std::nullopt;
  if (injected_fault == PrimaryFault::NonFinite) w[0] = kNaN;
  if (!all_finite(w) || !all_finite(a)) return std::nullopt;
  HermitianEigenmatrix result;
  result.n = n;
  result.eigenvalues = std::move(w);
  result.complex_vectors = std::move(a);
  return result;
}

// Whether every entry below the diagonal has a zero imaginary part (the
// diagonal's imaginary parts are not read).
bool lower_triangle_real(std::span<const Complex> buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!(buffer[i * n + j].imag() == 0.0)) return false;
    }
  }
  return true;
}

// The real counterpart of primary_hermitian for a real symmetric matrix:
// LAPACK's dsyevd on the real parts of the lower triangle.
std::optional<HermitianEigenmatrix> primary_real_symmetric(std::span<const Complex> buffer, std::size_t n) {
  if (injected_fault == PrimaryFault::Fail) return std::nullopt;
  if (!lower_triangle_finite(buffer, n)) return std::nullopt;
  std::vector<double> a(n * n);
  // A transposed copy of the lower triangle, in tiles that stay in cache.
  constexpr std::size_t kTile = 64;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    for (std::size_t j0 = 0; j0 <= i0; j0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile);
      for (std::size_t j = j0; j < std::min(i1, j0 + kTile); ++j) {
        for (std::size_t i = std::max(i0, j); i < i1; ++i) a[j * n + i] = buffer[i * n + j].real();
      }
    }
  }
  std::vector<double> w(n);
  const auto dim = static_cast<lapack_int>(n);
  const lapack_int info = single_threaded_blas(
      [&] { return LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', dim, a.data(), dim, w.data()); });
  refuse_lapack_memory(info, eigen_work_bytes(n, true, false));
  if (info != 0) return std::nullopt;
  if (injected_fault == PrimaryFault::NonFinite) w[0] = kNaN;
  if (!all_finite(w) || !all_finite(a)) return std::nullopt;
  HermitianEigenmatrix result;
  result.n = n;
  result.eigenvalues = std::move(w);
  result.real = true;
  result.real_vectors = std::move(a);
  return result;
}

HermitianEigenmatrix fallback_hermitian(std::span<const Complex> buffer, std::size_t n) {
  auto jacobi = jacobi_hermitian_eigen(buffer, n, kFallbackTolerance,
                                       fallback_iteration_limit(saturating_product(n, n)));
  if (!jacobi) {
    throw TalvoError::unsupported_backend(
        "self-adjoint eigendecomposition failed in both backends; primary error: NoConvergence");
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::vector<double>& values = jacobi->eigenvalues;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const std::int64_t kx = total_order_key(values[x]);
    const std::int64_t ky = total_order_key(values[y]);
    return kx != ky ? kx < ky : x < y;
  });
  HermitianEigenmatrix result;
  result.n = n;
  result.eigenvalues.resize(n);
  result.complex_vectors.resize(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    result.eigenvalues[k] = values[order[k]];
    const Complex* column = jacobi->eigenvectors.data() + order[k] * n;
    std::copy(column, column + n, result.complex_vectors.begin() + static_cast<std::ptrdiff_t>(k * n));
  }
  return result;
}

// LAPACK singular values, or nothing when it fails or returns non-finite
// values. The row-major buffer read column-major is A^T, which has the same
// singular values.
std::optional<std::vector<double>> primary_singular_values(std::span<const Complex> buffer, std::size_t rows,
                                                           std::size_t cols) {
  if (injected_fault == PrimaryFault::Fail) return std::nullopt;
  if (!all_finite(buffer)) return std::nullopt;
  std::vector<Complex> a(buffer.begin(), buffer.end());
  std::vector<double> s(std::min(rows, cols));
  const auto m = static_cast<lapack_int>(cols);
  const auto k = static_cast<lapack_int>(rows);
  const lapack_int info = single_threaded_blas([&] {
    return LAPACKE_zgesdd(LAPACK_COL_MAJOR, 'N', m, k, a.data(), std::max<lapack_int>(1, m), s.data(),
                          nullptr, 1, nullptr, 1);
  });
  // zgesdd without vectors: 3 min + max complex and 7 min real numbers, 8 min integers.
  refuse_lapack_memory(info, (std::min(rows, cols) * 10 + rows + cols) * sizeof(Complex));
  if (info != 0) return std::nullopt;
  if (injected_fault == PrimaryFault::NonFinite) s[0] = kNaN;
  if (!all_finite(s)) return std::nullopt;
  return s;
}

// op_a(A) op_b(B) as a new row-major rows x cols matrix, the inner dimension
// `inner`; lda and ldb are the row lengths of the stored A and B.
std::vector<Complex> product(CBLAS_TRANSPOSE op_a, CBLAS_TRANSPOSE op_b, std::size_t rows, std::size_t cols,
                             std::size_t inner, const Complex* a, std::size_t lda, const Complex* b,
                             std::size_t ldb) {
  std::vector<Complex> c(rows * cols);
  const Complex one(1.0, 0.0);
  const Complex zero(0.0, 0.0);
  single_threaded_blas([&] {
    cblas_zgemm(CblasRowMajor, op_a, op_b, static_cast<blasint>(rows), static_cast<blasint>(cols),
                static_cast<blasint>(inner), &one, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb),
                &zero, c.data(), static_cast<blasint>(cols));
  });
  return c;
}

TalvoError complex_decomposition_failure() {
  return TalvoError::unsupported_backend("complex eigendecomposition failed: NoConvergence");
}

// n as a size after the checks of a general decomposition's input: its
// length, the index range and (for n > 0) finite entries.
std::size_t general_input_size(std::span<const Complex> buffer, std::uint64_t n) {
  validate_square_dense(buffer.size(), n);
  if (n == 0) return 0;
  require_index_range(n, n);
  if (injected_fault == PrimaryFault::Fail || !all_finite(buffer)) throw complex_decomposition_failure();
  return static_cast<std::size_t>(n);
}

}  // namespace

void validate_dense(std::uint64_t length, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t expected = saturating_product(rows, cols);
  if (length != expected) {
    throw TalvoError::dimension_mismatch("dense backend expected " + std::to_string(expected) +
                                         " values for a " + std::to_string(rows) + "x" +
                                         std::to_string(cols) + " matrix, got " + std::to_string(length));
  }
}

void validate_square_dense(std::uint64_t length, std::uint64_t n) { validate_dense(length, n, n); }

HermitianEigenmatrix hermitian_eigenmatrix(std::span<const Complex> buffer, std::uint64_t n) {
  validate_square_dense(buffer.size(), n);
  if (n == 0) return {};
  require_index_range(n, n);
  const auto dim = static_cast<std::size_t>(n);
  auto primary = real_route && lower_triangle_real(buffer, dim) ? primary_real_symmetric(buffer, dim)
                                                                 : primary_hermitian(buffer, dim);
  if (primary) return std::move(*primary);
  return fallback_hermitian(buffer, dim);
}

HermitianEigensystem hermitian_eigenpairs(std::span<const Complex> buffer, std::uint64_t n) {
  HermitianEigenmatrix eigen = hermitian_eigenmatrix(buffer, n);
  HermitianEigensystem result;
  result.eigenvectors = eigen.vector_list();
  result.eigenvalues = std::move(eigen.eigenvalues);
  return result;
}

ComplexEigensystem complex_eigenpairs(std::span<const Complex> buffer, std::uint64_t n) {
  const std::size_t dim = general_input_size(buffer, n);
  if (dim == 0) return {};

  // Read column-major, the buffer is B = A^T. A left eigenvector u of B
  // (u^H B = lambda u^H) gives A conj(u) = lambda conj(u), so A's right
  // eigenvectors are the conjugated left eigenvectors of B.
  std::vector<Complex> a(buffer.begin(), buffer.end());
  std::vector<Complex> w(dim);
  std::vector<Complex> vl(dim * dim);
  const auto ld = static_cast<lapack_int>(dim);
  const lapack_int info = single_threaded_blas([&] {
    return LAPACKE_zgeev(LAPACK_COL_MAJOR, 'V', 'N', ld, a.data(), ld, w.data(), vl.data(), ld, nullptr, 1);
  });
  // A blocked Hessenberg reduction's work and 2n real numbers.
  refuse_lapack_memory(info, std::uint64_t{dim} * 66 * sizeof(Complex));
  if (info != 0) throw complex_decomposition_failure();
  if (injected_fault == PrimaryFault::NonFinite) w[0] = Complex(kNaN, 0.0);
  if (!all_finite(w) || !all_finite(vl)) throw complex_decomposition_failure();
  ComplexEigensystem result;
  result.eigenvalues = std::move(w);
  result.eigenvectors = conjugated_columns(vl, dim);
  return result;
}

std::vector<double> singular_values(std::span<const Complex> buffer, std::uint64_t rows, std::uint64_t cols) {
  validate_dense(buffer.size(), rows, cols);
  if (rows == 0 || cols == 0) return {};
  require_index_range(rows, cols);
  const auto r = static_cast<std::size_t>(rows);
  const auto c = static_cast<std::size_t>(cols);
  if (auto primary = primary_singular_values(buffer, r, c)) return std::move(*primary);

  auto jacobi = jacobi_singular_values(buffer, rows, cols, kFallbackTolerance,
                                       fallback_iteration_limit(saturating_product(rows, cols)));
  if (!jacobi) {
    throw TalvoError::unsupported_backend("singular-value decomposition failed in both backends");
  }
  if (!all_finite(jacobi->values)) {
    throw TalvoError::unsupported_backend("singular-value decomposition produced non-finite values");
  }
  return std::move(jacobi->values);
}

double unitarity_residual(std::span<const Complex> buffer, std::uint64_t n) {
  validate_square_dense(buffer.size(), n);
  if (n == 0) return 0.0;
  require_index_range(n, n);
  const auto dim = static_cast<std::size_t>(n);
  const std::vector<Complex> m =
      product(CblasConjTrans, CblasNoTrans, dim, dim, dim, buffer.data(), dim, buffer.data(), dim);
  double sum = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j < dim; ++j) {
      const Complex entry = m[i * dim + j];
      const double re = entry.real() - (i == j ? 1.0 : 0.0);
      sum += re * re + entry.imag() * entry.imag();
    }
  }
  return std::sqrt(sum) / static_cast<double>(n);
}

ComplexSchur complex_schur(std::span<const Complex> buffer, std::uint64_t n) {
  const std::size_t dim = general_input_size(buffer, n);
  if (dim == 0) return {};

  // LAPACK works column-major: hand it A itself (the transposed copy of the
  // row-major buffer) and read T and Z back transposed.
  std::vector<Complex> a(dim * dim);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) a[j * dim + i] = buffer[i * dim + j];
  std::vector<Complex> w(dim);
  std::vector<Complex> z(dim * dim);
  lapack_int sorted = 0;
  const auto ld = static_cast<lapack_int>(dim);
  const lapack_int info = single_threaded_blas([&] {
    return LAPACKE_zgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, ld, a.data(), ld, &sorted, w.data(), z.data(),
                         ld);
  });
  refuse_lapack_memory(info, std::uint64_t{dim} * 66 * sizeof(Complex));
  if (info != 0) throw complex_decomposition_failure();
  if (injected_fault == PrimaryFault::NonFinite) w[0] = Complex(kNaN, 0.0);
  if (!all_finite(w) || !all_finite(a) || !all_finite(z)) throw complex_decomposition_failure();
  ComplexSchur result;
  result.schur_form.resize(dim * dim);
  result.vectors.resize(dim * dim);
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j < dim; ++j) {
      result.schur_form[i * dim + j] = a[j * dim + i];
      result.vectors[i * dim + j] = z[j * dim + i];
    }
  }
  result.eigenvalues = std::move(w);
  return result;
}

std::vector<Complex> diagonal_similarity(std::span<const Complex> v, std::span<const Complex> factors,
                                         std::uint64_t rows) {
  const std::uint64_t m = factors.size();
  validate_dense(v.size(), rows, m);
  if (rows == 0) return {};
  require_index_range(rows, std::max<std::uint64_t>(rows, m));
  const auto r = static_cast<std::size_t>(rows);
  const auto k = static_cast<std::size_t>(m);
  // W(i, j) = V(i, j) factors[j]; the result is W V^H.
  std::vector<Complex> w(v.begin(), v.end());
  for (std::size_t i = 0; i < r; ++i) {
    Complex* row = w.data() + i * k;
    for (std::size_t j = 0; j < k; ++j) row[j] *= factors[j];
  }
  if (k == 0) return std::vector<Complex>(r * r);
  return product(CblasNoTrans, CblasConjTrans, r, r, k, w.data(), k, v.data(), k);
}

std::vector<Complex> spectral_exponential(std::span<const Complex> hermitian, std::uint64_t n,
                                          Complex coefficient) {
  const HermitianEigensystem eigen = hermitian_eigenpairs(hermitian, n);
  if (n == 0) return {};
  const auto dim = static_cast<std::size_t>(n);
  // V(i, k) = eigenvectors[k][i], row-major; the result is V diag(exp(c
  // lambda)) V^H.
  std::vector<Complex> v(dim * dim);
  std::vector<Complex> factors(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    factors[k] = std::exp(coefficient * eigen.eigenvalues[k]);
    if (!finite(factors[k])) {
      throw TalvoError::unsupported_backend("spectral exponential overflowed");
    }
    for (std::size_t i = 0; i < dim; ++i) v[i * dim + k] = eigen.eigenvectors[k][i];
  }
  return diagonal_similarity(v, factors, n);
}

std::vector<Complex> dense_product(std::span<const Complex> a, std::span<const Complex> b, std::uint64_t n) {
  validate_square_dense(a.size(), n);
  validate_square_dense(b.size(), n);
  if (n == 0) return {};
  require_index_range(n, n);
  const auto dim = static_cast<std::size_t>(n);
  return product(CblasNoTrans, CblasNoTrans, dim, dim, dim, a.data(), dim, b.data(), dim);
}

namespace testing {

// The test suite's switch (declared with its enumeration in the header of
// test seams, solve/testing.hpp, which this layer does not include).
std::uint8_t exchange_primary_fault(std::uint8_t fault) noexcept;
std::uint8_t exchange_primary_fault(std::uint8_t fault) noexcept {
  const PrimaryFault previous = injected_fault;
  injected_fault = static_cast<PrimaryFault>(fault);
  return static_cast<std::uint8_t>(previous);
}

bool exchange_real_route(bool enabled) noexcept;
bool exchange_real_route(bool enabled) noexcept {
  const bool previous = real_route;
  real_route = enabled;
  return previous;
}

}  // namespace testing
}  // namespace talvo::backend
