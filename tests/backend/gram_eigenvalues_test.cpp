/*
 * Checks the Gram matrix, adjoint product and eigenvalue-only routines on a fixed 5 x 3 matrix.
 * Entries are compared with sums written out from the definitions, and the resulting matrices then
 * go to the eigenvalue routines, whose output is compared with singular values and with the full
 * Hermitian solver. The real overload runs beside the complex one on the real parts of the same
 * data.
 */
#include "backend/gram_eigenvalues.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/dense_backend.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using backend::GramSide;

// Deterministic entries with both parts in [-1, 1]; different seeds give different matrices.
std::vector<Complex> sample(std::size_t count, double seed) {
  std::vector<Complex> values(count);
  for (std::size_t k = 0; k < count; ++k)
    values[k] = Complex(std::sin(seed + 1.7 * k), std::cos(seed * k + 0.3));
  return values;
}

// A A^H, A^H A and A B^H against their definitions; the Gram eigenvalues are
// the squared singular values of A on either side.
TEST(GramEigenvalues, AgreesWithTheDefinitions) {
  constexpr std::size_t rows = 5, cols = 3;
  const std::vector<Complex> a = sample(rows * cols, 0.4);
  std::vector<double> real(rows * cols);
  for (std::size_t k = 0; k < a.size(); ++k) real[k] = a[k].real();

  for (const GramSide side : {GramSide::Rows, GramSide::Columns}) {
    const std::size_t n = side == GramSide::Rows ? rows : cols;
    const auto g = backend::gram_matrix(a, rows, cols, 0.5, side);
    const auto gr = backend::gram_matrix(real, rows, cols, 0.5, side);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        Complex expected(0.0, 0.0);
        double expected_real = 0.0;
        // The summed index runs over the dimension that the product removes: 3 columns for the 5 x
        // 5 matrix, 5 rows for the 3 x 3 one.
        const std::size_t inner = side == GramSide::Rows ? cols : rows;
        for (std::size_t l = 0; l < inner; ++l) {
          // For the column side x is an entry of row i of A^H, so both sides reduce to the same
          // sum of x conj(y). Conjugation leaves the real part alone, which lets x.real() serve
          // the real matrix too.
          const Complex x = side == GramSide::Rows ? a[i * cols + l] : std::conj(a[l * cols + i]);
          const Complex y = side == GramSide::Rows ? a[j * cols + l] : std::conj(a[l * cols + j]);
          expected += 0.5 * x * std::conj(y);
          expected_real += 0.5 * x.real() * y.real();
        }
        EXPECT_NEAR(std::abs(g[i * n + j] - expected), 0.0, 1e-14);
        EXPECT_NEAR(gr[i * n + j], expected_real, 1e-14);
      }
    }
    const auto values = backend::hermitian_eigenvalues(g, n);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    auto singular = backend::singular_values(a, rows, cols);
    std::sort(singular.begin(), singular.end());
    for (std::size_t k = 0; k < cols; ++k) {
      // The factor 0.5 scales the eigenvalues once, not squared. On the row side n - cols = 2
      // skips the two smallest, which are zero up to rounding because A has rank at most 3.
      EXPECT_NEAR(values[n - cols + k], 0.5 * singular[k] * singular[k], 1e-13);
    }
    const auto real_values = backend::symmetric_eigenvalues(gr, n);
    std::vector<Complex> as_complex(gr.begin(), gr.end());
    const auto reference = backend::hermitian_eigenpairs(as_complex, n).eigenvalues;
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(real_values[k], reference[k], 1e-13);
  }

  // B is 2 x 3 and shares only its column count with A, so A B^H is 5 x 2.
  const std::vector<Complex> b = sample(2 * cols, 1.1);
  const auto c = backend::product_adjoint(a, b, rows, 2, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      Complex expected(0.0, 0.0);
      for (std::size_t l = 0; l < cols; ++l) expected += a[i * cols + l] * std::conj(b[j * cols + l]);
      EXPECT_NEAR(std::abs(c[i * 2 + j] - expected), 0.0, 1e-14);
    }
  }
  // Passing rows as the column count asks for 25 values where a holds 15.
  testing::expect_error([&] { backend::gram_matrix(a, rows, rows, 1.0, GramSide::Rows); },
                        ErrorKind::DimensionMismatch,
                        "dimension mismatch: dense backend expected 25 values for a 5x5 matrix, got 15");
}

}  // namespace
}  // namespace talvo
