/*
 * Finds eigenpairs of tridiagonal, real symmetric and Hermitian matrices, and solves small linear
 * systems by LU. Each eigenpair routine refuses a bad size or a non-finite entry with an empty
 * result, runs LAPACK on copies, raises a failed allocation, and accepts the answer only if the
 * status is 0 and its numbers are finite. Otherwise the Jacobi solver starts again from the
 * caller's values. The LU solver stands apart: it calls no library and works in place.
 */
#include "backend/projected_eigen.hpp"

#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/blas_threads.hpp"
#include "backend/lapack_status.hpp"
#include "backend/jacobi.hpp"
#include "core/address_space.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"

namespace talvo::backend {
namespace {

template <typename T>
bool all_finite(std::span<const T> values) {
  for (const T& v : values) {
    if (!finite(v)) return false;
  }
  return true;
}

// At p = 46000, 1 + 4p + p^2 is 2116184001, still below 2^31 - 1, so the work lengths further down
// survive the cast to a 32-bit lapack_int.
bool fits_lapack(std::uint64_t p) { return p <= static_cast<std::uint64_t>(INT_MAX / 8) && p <= 46000; }


// The Jacobi solver on a real symmetric matrix given column-major (its lower
// triangle), as the fallback of the tridiagonal solver.
std::optional<ProjectedEigensystem<double>> jacobi_real(std::span<const double> column_major, std::size_t p) {
  // Row-major lower triangle of the transposed matrix equals the upper
  // triangle of the original, which for a symmetric matrix is the same.
  std::vector<Complex> m(p * p);
  for (std::size_t i = 0; i < p * p; ++i) m[i] = Complex(column_major[i], 0.0);
  auto jacobi =
      jacobi_hermitian_eigen(m, p, kFallbackTolerance, fallback_iteration_limit(saturating_product(p, p)));
  if (!jacobi) return std::nullopt;
  ProjectedEigensystem<double> result;
  result.values = std::move(jacobi->eigenvalues);
  result.vectors.resize(p * p);
  // Real input makes every phase factor 1 or -1, so the eigenvectors have zero imaginary parts and
  // dropping them loses nothing.
  for (std::size_t i = 0; i < p * p; ++i) result.vectors[i] = jacobi->eigenvectors[i].real();
  return result;
}

}  // namespace

std::optional<ProjectedEigensystem<double>> tridiagonal_eigenpairs(std::span<const double> diagonal,
                                                                   std::span<const double> off_diagonal) {
  const std::size_t p = diagonal.size();
  if (p == 0 || off_diagonal.size() + 1 != p || !fits_lapack(p)) return std::nullopt;
  if (!all_finite(diagonal) || !all_finite(off_diagonal)) return std::nullopt;
  ProjectedEigensystem<double> result;
  result.values.assign(diagonal.begin(), diagonal.end());
  // The solver destroys e, so it gets a copy; the pad gives it an element even when p = 1 leaves
  // no off-diagonal.
  std::vector<double> e(off_diagonal.begin(), off_diagonal.end());
  e.push_back(0.0);
  result.vectors.assign(p * p, 0.0);
  const auto dim = static_cast<lapack_int>(p);
  lapack_int info = -1;
  // The divide-and-conquer solver's work (1 + 4p + p^2 reals, 3 + 5p
  // integers) is taken before the library's workspace is mapped, and only
  // when both fit: the rotation-only solver needs neither.
  const std::uint64_t work_length = 1 + 4 * std::uint64_t{p} + std::uint64_t{p} * p;
  const std::uint64_t iwork_length = 3 + 5 * std::uint64_t{p};
  const std::uint64_t work_bytes = work_length * sizeof(double) + iwork_length * sizeof(lapack_int);
  std::vector<double> work;
  std::vector<lapack_int> iwork;
  // A workspace still to map is mapped only in the room the call's plan
  // left spare.
  const std::uint64_t to_map = blas_workspace_to_map();
  // Small orders take divide-and-conquer without a check of room. For larger ones both tests must
  // pass, with the workspace still to be mapped counted on top of the work arrays.
  const bool divide = p <= kRotationsOnlyOrder ||
                      (holdable(work_bytes + to_map, 1) &&
                       saturating_add(work_bytes, reserved_address_space(to_map)) <= spare_room());
  if (divide) {
    work.resize(work_length);
    iwork.resize(iwork_length);
  }
  {
    const SingleThreadedBlas scope(std::nothrow, divide && p > kRotationsOnlyOrder);
    // Passing the room check is not enough: if the scope holds no workspace, orders above
    // kRotationsOnlyOrder still go to dstev.
    if (divide && (scope.workspace() || p <= kRotationsOnlyOrder)) {
      info = LAPACKE_dstevd_work(LAPACK_COL_MAJOR, 'V', dim, result.values.data(), e.data(),
                                 result.vectors.data(), dim, work.data(), static_cast<lapack_int>(work_length),
                                 iwork.data(), static_cast<lapack_int>(iwork_length));
    } else {
      // Without a workspace for the divide-and-conquer solver's products.
      info = LAPACKE_dstev(LAPACK_COL_MAJOR, 'V', dim, result.values.data(), e.data(), result.vectors.data(),
                           dim);
    }
  }
  // dstev's work: 2p - 2 real numbers.
  refuse_lapack_memory(info, 2 * std::uint64_t{p} * sizeof(double));
  if (info == 0 && all_finite(std::span<const double>(result.values)) &&
      all_finite(std::span<const double>(result.vectors))) {
    return result;
  }
  // result.values and e hold solver output by now, so the matrix is rebuilt from the input spans.
  // With p = 3 the step i = 0 sets t[1] and t[3], as jacobi_real expects a full symmetric matrix.
  std::vector<double> t(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    t[i * p + i] = diagonal[i];
    if (i + 1 < p) t[i * p + i + 1] = t[(i + 1) * p + i] = off_diagonal[i];
  }
  return jacobi_real(t, p);
}

std::optional<ProjectedEigensystem<double>> symmetric_projection_eigenpairs(std::span<const double> matrix,
                                                                            std::uint64_t p) {
  // fits_lapack comes before p * p, which keeps that product from overflowing.
  if (p == 0 || !fits_lapack(p) || matrix.size() != p * p) return std::nullopt;
  const auto n = static_cast<std::size_t>(p);
  // Checks the lower triangle of the column-major buffer, the part dsyevd reads with 'L'. The
  // fallback reads the other triangle, so the caller has to supply both, equal to each other.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      if (!std::isfinite(matrix[j * n + i])) return std::nullopt;
    }
  }
  ProjectedEigensystem<double> result;
  result.vectors.assign(matrix.begin(), matrix.end());
  result.values.resize(n);
  const auto dim = static_cast<lapack_int>(n);
  // Without a workspace LAPACK is skipped and info stays -1, which is neither success nor a memory
  // status, so control moves on to Jacobi.
  lapack_int info = -1;
  {
    const SingleThreadedBlas scope(std::nothrow);
    if (scope.workspace()) {
      info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', dim, result.vectors.data(), dim, result.values.data());
    }
  }
  refuse_lapack_memory(info, eigen_work_bytes(n, true, false));
  if (info == 0 && all_finite(std::span<const double>(result.values)) &&
      all_finite(std::span<const double>(result.vectors))) {
    return result;
  }
  return jacobi_real(matrix, n);
}

std::optional<ProjectedEigensystem<Complex>> hermitian_projection_eigenpairs(std::span<const Complex> matrix,
                                                                             std::uint64_t p) {
  if (p == 0 || !fits_lapack(p) || matrix.size() != p * p) return std::nullopt;
  const auto n = static_cast<std::size_t>(p);
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(matrix[j * n + j].real())) return std::nullopt;
    for (std::size_t i = j + 1; i < n; ++i) {
      if (!finite(matrix[j * n + i])) return std::nullopt;
    }
  }
  ProjectedEigensystem<Complex> result;
  result.vectors.assign(matrix.begin(), matrix.end());
  result.values.resize(n);
  const auto dim = static_cast<lapack_int>(n);
  lapack_int info = -1;
  {
    const SingleThreadedBlas scope(std::nothrow);
    if (scope.workspace()) {
      info = LAPACKE_zheevd(LAPACK_COL_MAJOR, 'V', 'L', dim, result.vectors.data(), dim, result.values.data());
    }
  }
  refuse_lapack_memory(info, eigen_work_bytes(n, true, true));
  if (info == 0 && all_finite(std::span<const double>(result.values)) &&
      all_finite(std::span<const Complex>(result.vectors))) {
    return result;
  }
  // Jacobi reads the lower triangle of a row-major matrix: the transpose of
  // the column-major buffer, that is conj(T). Its eigenvectors are the
  // conjugates of T's.
  auto jacobi = jacobi_hermitian_eigen(matrix, n, kFallbackTolerance,
                                       fallback_iteration_limit(saturating_product(n, n)));
  if (!jacobi) return std::nullopt;
  result.values = std::move(jacobi->eigenvalues);
  result.vectors = std::move(jacobi->eigenvectors);
  // The eigenvalues are real, so conj(T) x = lambda x gives T conj(x) = lambda conj(x).
  for (Complex& z : result.vectors) z = std::conj(z);
  return result;
}

// Gaussian elimination with partial pivoting on a row-major matrix, then back substitution. On
// success rhs holds the solution and matrix the factors; a failure after the size check may leave
// both partly changed. For [[2, 1], [4, 3]] and rhs (3, 7) the rows swap, the factor is 0.5, and
// row 1 becomes -0.5 x1 = -0.5, so x1 = 1 and x0 = (7 - 3) / 4 = 1.
bool solve_small_lu(std::span<Complex> matrix, std::size_t n, std::span<Complex> rhs) {
  if (matrix.size() != n * n || rhs.size() != n) return false;
  Complex* a = matrix.data();
  Complex* b = rhs.data();
  // |re| + |im| ranks pivots without a square root and is at most sqrt(2) times the modulus: 3 +
  // 4i counts as 7, not 5.
  const auto magnitude = [](Complex z) { return std::fabs(z.real()) + std::fabs(z.imag()); };
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    double best = magnitude(a[col * n + col]);
    for (std::size_t row = col + 1; row < n; ++row) {
      const double m = magnitude(a[row * n + col]);
      if (m > best) {
        best = m;
        pivot = row;
      }
    }
    // The negated comparison also catches NaN; a column with no nonzero candidate means a singular
    // matrix.
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    if (pivot != col) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[col * n + j], a[pivot * n + j]);
      std::swap(b[col], b[pivot]);
    }
    const Complex diag = a[col * n + col];
    for (std::size_t row = col + 1; row < n; ++row) {
      const Complex factor = a[row * n + col] / diag;
      a[row * n + col] = factor;
      if (factor == Complex(0.0, 0.0)) continue;
      for (std::size_t j = col + 1; j < n; ++j) a[row * n + j] -= factor * a[col * n + j];
      b[row] -= factor * b[col];
    }
  }
  // Goes from the last row up, since row i needs the solved b[j] for j > i; the unsigned index
  // stops after 0 without wrapping into the body.
  for (std::size_t i = n; i-- > 0;) {
    Complex sum = b[i];
    for (std::size_t j = i + 1; j < n; ++j) sum -= a[i * n + j] * b[j];
    b[i] = sum / a[i * n + i];
    if (!finite(b[i])) return false;
  }
  return true;
}

}  // namespace talvo::backend
