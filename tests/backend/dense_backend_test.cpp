/*
 * Tests the dense matrix routines against properties computed independently: residuals,
 * orthogonality, traces, direct loops and hand-worked cases. Matrices are row-major, and the
 * random ones come from fixed seeds. Hermitian eigenpairs and singular values have a primary
 * solver and a Jacobi fallback; a ScopedPrimaryFault alive in a block steers the calls inside it
 * to the fallback, while results taken outside such a block serve as the reference. The general
 * eigendecomposition and the Schur form have no fallback, so there the same faults must surface as
 * errors. The last test calls the Jacobi routines directly to pin their iteration limit.
 */
#include "backend/dense_backend.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "backend/jacobi.hpp"
#include "backend/random_dense.hpp"
#include "error/talvo_error.hpp"
#include "solve/testing.hpp"

namespace talvo::backend {
namespace {

using testing::PrimaryFault;
using testing::random_hermitian;
using testing::random_matrix;
using testing::ScopedPrimaryFault;

// Used both as a poisoned matrix entry and, in the iteration-limit test, as a tolerance that no
// comparison can satisfy.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// max_k ||A v_k - lambda_k v_k|| and max |<v_j, v_k> - delta_jk|.
std::pair<double, double> eigen_defects(const std::vector<Complex>& a, std::size_t n,
                                        const std::vector<double>& values,
                                        const std::vector<std::vector<Complex>>& vectors) {
  // Both maxima start at zero, so n = 0 gives {0, 0}. The matrix is row-major, and vectors[k]
  // holds the n components of the k-th eigenvector.
  double residual = 0.0;
  double orthogonality = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // std::norm is the squared magnitude, so sum collects the squared length of the residual
    // vector and the root is taken once after the loop.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      Complex av(0.0, 0.0);
      for (std::size_t j = 0; j < n; ++j) av += a[i * n + j] * vectors[k][j];
      sum += std::norm(av - values[k] * vectors[k][i]);
    }
    residual = std::max(residual, std::sqrt(sum));
    // l covers all n vectors, k included, so a vector whose length is not 1 is caught here as well
    // as a pair that is not orthogonal.
    for (std::size_t l = 0; l < n; ++l) {
      Complex dot(0.0, 0.0);
      for (std::size_t i = 0; i < n; ++i) dot += std::conj(vectors[l][i]) * vectors[k][i];
      orthogonality = std::max(orthogonality, std::abs(dot - (k == l ? 1.0 : 0.0)));
    }
  }
  return {residual, orthogonality};
}

using talvo::testing::expect_error;

// Each entry point must reject a length that does not fit the stated shape, with the same text.
// The 2^32 case passes length 0 on purpose: a product that wrapped modulo 2^64 would be 0 too and
// would accept the empty input.
TEST(DenseBackend, LengthChecks) {
  const std::vector<Complex> eight(8);
  const std::string text = "dimension mismatch: dense backend expected 9 values for a 3x3 matrix, got 8";
  expect_error([&] { validate_square_dense(8, 3); }, ErrorKind::DimensionMismatch, text);
  expect_error([&] { hermitian_eigenpairs(eight, 3); }, ErrorKind::DimensionMismatch, text);
  expect_error([&] { complex_eigenpairs(eight, 3); }, ErrorKind::DimensionMismatch, text);
  expect_error([&] { unitarity_residual(eight, 3); }, ErrorKind::DimensionMismatch, text);
  expect_error([&] { dense_product(eight, eight, 3); }, ErrorKind::DimensionMismatch, text);
  // n * n saturates instead of wrapping to a small number.
  expect_error([&] { validate_square_dense(0, std::uint64_t{1} << 32); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense backend expected 18446744073709551615 values for a "
               "4294967296x4294967296 matrix, got 0");

  // A rows x cols matrix has min(rows, cols) singular values, so 2 x 3 gives two.
  EXPECT_EQ(singular_values(random_matrix(2, 3, 1), 2, 3).size(), 2u);
  expect_error([&] { singular_values(std::vector<Complex>(5), 2, 3); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense backend expected 6 values for a 2x3 matrix, got 5");
  // A zero dimension is valid input, not an error: 0 x 4 expects 0 values and yields an empty
  // result.
  EXPECT_TRUE(singular_values({}, 0, 4).empty());
  EXPECT_TRUE(hermitian_eigenpairs({}, 0).eigenvalues.empty());
}

TEST(DenseBackend, UnitarityResidual) {
  const Complex i(0.0, 1.0);
  struct Case {
    std::vector<Complex> u;
    std::uint64_t n;
    double expected;
  };
  const Case cases[] = {
      {{}, 0, 0.0},
      {{1.0, 0.0, 0.0, 1.0}, 2, 0.0},
      {{2.0, 0.0, 0.0, 2.0}, 2, 2.1213203435596424},
      {{0.0, i, i, 0.0}, 2, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(unitarity_residual(c.u, c.n), c.expected);
}

// exp(c X) for the Pauli matrix X is cosh(c) I + sinh(c) X; exp(-i t H) of a
// random H is unitary and composes additively in t.
TEST(DenseBackend, SpectralExponentialAndProduct) {
  // X has eigenvalues 1 and -1, so e[0] and e[3] hold cosh(c) and the off-diagonal pair sinh(c).
  // The three values of c are purely imaginary, purely real and mixed, which covers the unitary,
  // the Hermitian and the general case.
  const std::vector<Complex> x = {0.0, 1.0, 1.0, 0.0};
  for (Complex c : {Complex(0.0, -0.7), Complex(1.3, 0.0), Complex(-0.4, 2.1)}) {
    const std::vector<Complex> e = spectral_exponential(x, 2, c);
    EXPECT_LT(std::abs(e[0] - std::cosh(c)), 1e-14);
    EXPECT_LT(std::abs(e[3] - std::cosh(c)), 1e-14);
    EXPECT_LT(std::abs(e[1] - std::sinh(c)), 1e-14);
    EXPECT_LT(std::abs(e[2] - std::sinh(c)), 1e-14);
  }

  const std::size_t n = 12;
  const std::vector<Complex> h = random_hermitian(n, 7);
  // The times 0.3 and 0.5 add up to 0.8, and all three exponentials share the eigenvectors of h,
  // so u1 u2 must equal u12 up to rounding.
  const auto u1 = spectral_exponential(h, n, Complex(0.0, -0.3));
  const auto u2 = spectral_exponential(h, n, Complex(0.0, -0.5));
  const auto u12 = spectral_exponential(h, n, Complex(0.0, -0.8));
  EXPECT_LT(unitarity_residual(u12, n), 1e-14);
  const auto product = dense_product(u1, u2, n);
  double worst = 0.0;
  for (std::size_t k = 0; k < n * n; ++k) worst = std::max(worst, std::abs(product[k] - u12[k]));
  EXPECT_LT(worst, 1e-13);

  // The product against a direct triple loop on non-square-symmetric inputs.
  const auto a = random_matrix(n, n, 3);
  const auto b = random_matrix(n, n, 4);
  const auto ab = dense_product(a, b, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      Complex sum(0.0, 0.0);
      for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
      EXPECT_LT(std::abs(ab[i * n + j] - sum), 1e-13);
    }
  }
}

// Primary and fallback on random Hermitian matrices: both decompose the
// matrix, and their spectra agree.
TEST(DenseBackend, HermitianPrimaryAndFallbackAgree) {
  // Sizes start at 1, where there is no off-diagonal entry to eliminate, and the seed depends on n
  // so that each size gets its own matrix.
  for (std::size_t n : {1u, 2u, 3u, 8u, 33u}) {
    const std::vector<Complex> h = random_hermitian(n, 100 + n);
    // Taken before any fault scope exists, so this is the primary's answer and the reference for
    // the loop below.
    const HermitianEigensystem primary = hermitian_eigenpairs(h, n);
    EXPECT_TRUE(std::is_sorted(primary.eigenvalues.begin(), primary.eigenvalues.end()));
    // Eigenvalues that are merely close would not prove the vectors right; the residual and
    // orthogonality bounds check that the pairs really decompose h.
    const auto [res_p, orth_p] = eigen_defects(h, n, primary.eigenvalues, primary.eigenvectors);
    EXPECT_LT(res_p, 1e-13) << n;
    EXPECT_LT(orth_p, 1e-13) << n;
    // An outright failure and a non-finite result are separate routes to the fallback. The scope
    // object ends with each pass, so one fault never overlaps the next.
    for (PrimaryFault fault : {PrimaryFault::Fail, PrimaryFault::NonFinite}) {
      ScopedPrimaryFault scope(fault);
      const HermitianEigensystem fallback = hermitian_eigenpairs(h, n);
      ASSERT_EQ(fallback.eigenvalues.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        // Comparing index by index relies on both solvers returning their eigenvalues in ascending
        // order.
        EXPECT_NEAR(fallback.eigenvalues[k], primary.eigenvalues[k], 1e-12) << n << " " << k;
      }
      const auto [res_f, orth_f] = eigen_defects(h, n, fallback.eigenvalues, fallback.eigenvectors);
      EXPECT_LT(res_f, 1e-12) << n;
      EXPECT_LT(orth_f, 1e-13) << n;
    }
  }
}

// Only the lower triangle is read, by both solvers: garbage (even NaN) above
// the diagonal and in the imaginary part of the diagonal changes nothing.
TEST(DenseBackend, HermitianReadsLowerTriangleOnly) {
  const std::size_t n = 6;
  const std::vector<Complex> h = random_hermitian(n, 5);
  std::vector<Complex> spoiled = h;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the imaginary part is spoiled on the diagonal; the real part stays, since it belongs to
    // the matrix that is read.
    spoiled[i * n + i] = Complex(h[i * n + i].real(), 3.0);
    for (std::size_t j = i + 1; j < n; ++j) spoiled[i * n + j] = Complex(kNaN, 1e300);
  }
  for (PrimaryFault fault : {PrimaryFault::None, PrimaryFault::Fail}) {
    ScopedPrimaryFault scope(fault);
    const auto clean = hermitian_eigenpairs(h, n);
    const auto dirty = hermitian_eigenpairs(spoiled, n);
    // Exact comparison is deliberate: both calls see the same effective input and must take the
    // same arithmetic path. A NaN that leaked in would fail too, because NaN is not equal to
    // itself.
    EXPECT_EQ(clean.eigenvalues, dirty.eigenvalues);
    EXPECT_EQ(clean.eigenvectors, dirty.eigenvectors);
  }
}

// Non-finite input makes the primary count as failed and the fallback fail
// too: the caller gets an error, never a NaN spectrum.
TEST(DenseBackend, NonFiniteInputFailsBothSolvers) {
  const std::string hermitian_text =
      "unsupported backend: self-adjoint eigendecomposition failed in both backends; primary error: "
      "NoConvergence";
  for (Complex bad : {Complex(kNaN, 0.0), Complex(0.0, kInf), Complex(-kInf, 1.0)}) {
    std::vector<Complex> h = random_hermitian(4, 9);
    // Entry (2, 1) lies below the diagonal. Its mirror (1, 2) would not do, since the Hermitian
    // solvers ignore the upper triangle and would succeed.
    h[2 * 4 + 1] = bad;
    expect_error([&] { hermitian_eigenpairs(h, 4); }, ErrorKind::UnsupportedBackend, hermitian_text);
    expect_error([&] { complex_eigenpairs(h, 4); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: complex eigendecomposition failed: NoConvergence");
    // The same 16 values are read as a 2 x 8 matrix here, which puts the bad one, index 9, at row
    // 1, column 1.
    expect_error([&] { singular_values(h, 2, 8); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: singular-value decomposition failed in both backends");
  }
  // The real part of a diagonal entry is read as well, so a NaN there must fail just as one below
  // the diagonal does.
  std::vector<Complex> diagonal_nan = {kNaN, 0.0, 0.0, 1.0};
  expect_error([&] { hermitian_eigenpairs(diagonal_nan, 2); }, ErrorKind::UnsupportedBackend, hermitian_text);
}

// Fallback order: the Jacobi solver leaves a diagonal matrix alone, so its
// eigenvalues come out in index order and are then sorted by the IEEE total
// order with ties to the lower index.
TEST(DenseBackend, FallbackOrdersByTotalOrder) {
  ScopedPrimaryFault scope(PrimaryFault::Fail);
  // Ascending total order puts -0.0 before 0.0, so the sorted values are -1, -0, 0, 3, taken from
  // indices 3, 1, 2, 0.
  const std::vector<double> diagonal = {3.0, -0.0, 0.0, -1.0};
  std::vector<Complex> m(16);
  for (std::size_t i = 0; i < 4; ++i) m[i * 4 + i] = diagonal[i];
  const auto result = hermitian_eigenpairs(m, 4);
  const std::size_t expected_index[] = {3, 1, 2, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    // The bit patterns are compared because -0.0 == 0.0 holds for doubles, and a swap of the two
    // zeros would go unseen.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(result.eigenvalues[k]),
              std::bit_cast<std::uint64_t>(diagonal[expected_index[k]]));
    for (std::size_t i = 0; i < 4; ++i) {
      // The vectors must move along with their values: eigenvector k is the unit vector of the
      // index its eigenvalue came from.
      EXPECT_EQ(result.eigenvectors[k][i], Complex(i == expected_index[k] ? 1.0 : 0.0, 0.0));
    }
  }
  // Two equal eigenvalues keep their index order, so the vectors come back as the identity.
  const auto tie = hermitian_eigenpairs(std::vector<Complex>{2.0, 0.0, 0.0, 2.0}, 2);
  EXPECT_EQ(tie.eigenvectors[0], (std::vector<Complex>{1.0, 0.0}));
  EXPECT_EQ(tie.eigenvectors[1], (std::vector<Complex>{0.0, 1.0}));
}

// Each returned pair is checked as a right eigenvector, A v = lambda v, of unit length. The
// vectors of a general matrix need not be orthogonal, so eigen_defects does not fit here.
TEST(DenseBackend, ComplexEigenpairs) {
  const std::size_t n = 9;
  const auto a = random_matrix(n, n, 11);
  const ComplexEigensystem result = complex_eigenpairs(a, n);
  ASSERT_EQ(result.eigenvalues.size(), n);
  Complex trace(0.0, 0.0);
  Complex sum(0.0, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    trace += a[k * n + k];
    sum += result.eigenvalues[k];
    double residual = 0.0;
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      Complex av(0.0, 0.0);
      for (std::size_t j = 0; j < n; ++j) av += a[i * n + j] * result.eigenvectors[k][j];
      residual += std::norm(av - result.eigenvalues[k] * result.eigenvectors[k][i]);
      norm += std::norm(result.eigenvectors[k][i]);
    }
    EXPECT_LT(std::sqrt(residual), 1e-13);
    EXPECT_NEAR(norm, 1.0, 1e-13);
  }
  // The eigenvalues must sum to the trace. Residuals alone would also accept a list that repeats
  // one correct pair and misses another.
  EXPECT_LT(std::abs(trace - sum), 1e-12);
  // No second solver takes over here: either fault has to reach the caller as an error, even
  // though the matrix itself is fine.
  for (PrimaryFault fault : {PrimaryFault::Fail, PrimaryFault::NonFinite}) {
    ScopedPrimaryFault scope(fault);
    expect_error([&] { complex_eigenpairs(a, n); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: complex eigendecomposition failed: NoConvergence");
  }
}

// A = Z T Z^H with Z unitary and T upper triangular, its diagonal the
// eigenvalues; failures as the general eigendecomposition's.
TEST(DenseBackend, ComplexSchur) {
  const std::size_t n = 9;
  const auto a = random_matrix(n, n, 13);
  const ComplexSchur schur = complex_schur(a, n);
  ASSERT_EQ(schur.eigenvalues.size(), n);
  EXPECT_LT(unitarity_residual(schur.vectors, n), 1e-15);
  Complex trace(0.0, 0.0);
  Complex sum(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    trace += a[i * n + i];
    sum += schur.eigenvalues[i];
    // Exact equality: the eigenvalues have to be the very diagonal entries of T, not a separately
    // rounded set, and the part below the diagonal has to be exactly zero rather than small.
    EXPECT_EQ(schur.eigenvalues[i], schur.schur_form[i * n + i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(schur.schur_form[i * n + j], Complex(0.0, 0.0));
  }
  EXPECT_LT(std::abs(trace - sum), 1e-12);
  // Z T Z^H against A.
  std::vector<Complex> zh(n * n);
  // Conjugate transpose of Z: entry (i, j) comes from (j, i), hence the swapped indices.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) zh[i * n + j] = std::conj(schur.vectors[j * n + i]);
  const auto rebuilt = dense_product(dense_product(schur.vectors, schur.schur_form, n), zh, n);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_LT(std::abs(rebuilt[i] - a[i]), 1e-13);

  const std::string text = "unsupported backend: complex eigendecomposition failed: NoConvergence";
  std::vector<Complex> bad = a;
  // Index 5 is row 0, column 5. Unlike the Hermitian case the whole matrix counts, so an entry
  // above the diagonal is enough to fail.
  bad[5] = Complex(kNaN, 0.0);
  expect_error([&] { complex_schur(bad, n); }, ErrorKind::UnsupportedBackend, text);
  for (PrimaryFault fault : {PrimaryFault::Fail, PrimaryFault::NonFinite}) {
    ScopedPrimaryFault scope(fault);
    expect_error([&] { complex_schur(a, n); }, ErrorKind::UnsupportedBackend, text);
  }
  expect_error([&] { complex_schur(std::vector<Complex>(8), 3); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense backend expected 9 values for a 3x3 matrix, got 8");
}

// V diag(f) V^H of a rectangular V against the sum of rank-one terms.
TEST(DenseBackend, DiagonalSimilarity) {
  // V is 4 x 3, so the result is 4 x 4 although only three terms contribute. Unequal dimensions
  // expose a mix-up of rows and columns that a square V would hide.
  const std::size_t rows = 4;
  const std::size_t m = 3;
  const auto v = random_matrix(rows, m, 17);
  const std::vector<Complex> f = {Complex(0.5, 0.0), Complex(-2.0, 1.0), Complex(0.0, 3.0)};
  const auto result = diagonal_similarity(v, f, rows);
  ASSERT_EQ(result.size(), rows * rows);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      Complex expected(0.0, 0.0);
      for (std::size_t k = 0; k < m; ++k) expected += v[i * m + k] * f[k] * std::conj(v[j * m + k]);
      EXPECT_LT(std::abs(result[i * rows + j] - expected), 1e-14);
    }
  }
  // The column count comes from the length of f: 3 rows times 3 entries expect 9 values, while v
  // holds 12.
  expect_error([&] { diagonal_similarity(v, f, 3); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense backend expected 9 values for a 3x3 matrix, got 12");
}

// Singular values of both shapes against the eigenvalues of A A^H, from the
// primary and from the fallback.
TEST(DenseBackend, SingularValuesPrimaryAndFallbackAgree) {
  // Wide, tall, square and single-row shapes; the seed 10 * rows + cols gives each its own matrix,
  // for example 23 for 2 x 3.
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{2, 3}, {7, 4}, {5, 5}, {1, 6}}) {
    const auto a = random_matrix(rows, cols, rows * 10 + cols);
    std::vector<Complex> gram(rows * rows);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t k = 0; k < cols; ++k)
          gram[i * rows + j] += a[i * cols + k] * std::conj(a[j * cols + k]);
      }
    }
    std::vector<double> expected = hermitian_eigenpairs(gram, rows).eigenvalues;
    // The Gram matrix is rows x rows, so a tall A adds eigenvalues that are zero up to rounding.
    // Descending order followed by the cut drops them: 7 x 4 has seven eigenvalues and keeps the
    // largest four.
    std::reverse(expected.begin(), expected.end());
    expected.resize(std::min(rows, cols));
    // Rounding can leave a tiny negative eigenvalue, whose square root would be NaN, so values are
    // clamped at zero first.
    for (double& value : expected) value = std::sqrt(std::max(value, 0.0));
    for (PrimaryFault fault : {PrimaryFault::None, PrimaryFault::Fail, PrimaryFault::NonFinite}) {
      ScopedPrimaryFault scope(fault);
      std::vector<double> values = singular_values(a, rows, cols);
      // Reverse iterators sort in descending order to match expected, so the test does not depend
      // on the order the solver returns.
      std::sort(values.rbegin(), values.rend());
      ASSERT_EQ(values.size(), expected.size());
      for (std::size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(values[k], expected[k], 1e-12);
    }
  }
  // Finite input whose singular value overflows: the primary's infinity
  // counts as failure, and the fallback reports its own non-finite value.
  const std::vector<Complex> huge(4, Complex(1e308, 0.0));
  expect_error([&] { singular_values(huge, 2, 2); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: singular-value decomposition produced non-finite values");
}

// The limit is 64 visits per entry, at least 1024 and saturating at the top. So 16 entries give
// exactly 1024 and 17 give 1088; 2^58 - 1 entries still fit, with 2^64 - 64, while 2^58 would
// reach 2^64 and is held at the maximum.
TEST(JacobiFallback, IterationLimit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> limits[] = {
      {0, 1024},
      {16, 1024},
      {17, 1088},
      {(std::uint64_t{1} << 58) - 1, ((std::uint64_t{1} << 58) - 1) * 64},
      {std::uint64_t{1} << 58, kMax},
      {kMax, kMax}};
  for (auto [entries, limit] : limits) EXPECT_EQ(fallback_iteration_limit(entries), limit) << entries;
  EXPECT_EQ(saturating_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);

  // The limit bounds the pair visits: a dense 6 x 6 matrix needs several
  // sweeps of 15 visits, so 20 visits are not enough, and a converged run
  // reports how many it made.
  const std::size_t n = 6;
  const auto h = random_hermitian(n, 21);
  EXPECT_FALSE(jacobi_hermitian_eigen(h, n, kFallbackTolerance, 20).has_value());
  const auto converged = jacobi_hermitian_eigen(h, n, kFallbackTolerance, 100000);
  ASSERT_TRUE(converged.has_value());
  // A 6 x 6 matrix has 6 * 5 / 2 = 15 pairs, so a count divisible by 15 means that the run ended
  // on a full sweep. Being above 20 as well, it took at least 30 visits.
  EXPECT_EQ(converged->iterations % 15, 0u);
  EXPECT_GT(converged->iterations, 20u);
  // The limit is inclusive: exactly the number of visits needed succeeds, and one fewer gives no
  // result instead of a partly converged one.
  EXPECT_TRUE(jacobi_hermitian_eigen(h, n, kFallbackTolerance, converged->iterations).has_value());
  EXPECT_FALSE(jacobi_hermitian_eigen(h, n, kFallbackTolerance, converged->iterations - 1).has_value());
  // A NaN tolerance can never be met; the limit still ends the run.
  EXPECT_FALSE(jacobi_hermitian_eigen(h, n, kNaN, 1000).has_value());

  const auto a = random_matrix(5, 4, 22);
  // The singular-value routine follows the same contract: a limit that is too small, one short of
  // the reported count, or a NaN tolerance yields an empty optional.
  EXPECT_FALSE(jacobi_singular_values(a, 5, 4, kFallbackTolerance, 6).has_value());
  const auto svd = jacobi_singular_values(a, 5, 4, kFallbackTolerance, 100000);
  ASSERT_TRUE(svd.has_value());
  EXPECT_FALSE(jacobi_singular_values(a, 5, 4, kFallbackTolerance, svd->iterations - 1).has_value());
  EXPECT_FALSE(jacobi_singular_values(a, 5, 4, kNaN, 1000).has_value());
}

}  // namespace
}  // namespace talvo::backend
