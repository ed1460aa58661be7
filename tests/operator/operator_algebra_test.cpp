/*
 * Checks operator products, projections, sums, scaling and transposes against plain arithmetic on
 * row-major dense arrays. Seeded random operators are built from triplets in a chosen storage
 * format, pass through the operation under test and are expanded with to_dense() for comparison
 * with a reference computed from the expanded inputs. Results that involve rounding are compared
 * within a tolerance, while sign flips, reordering and mirror symmetry are compared exactly.
 * Refused input is checked by error kind and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "operator/model_terms.hpp"
#include "operator/operator.hpp"

namespace talvo {
namespace {

using testing::expect_dense_near;
using testing::expect_error;

const std::string kTripletText =
    "invalid coupling: triplet index is out of bounds or its value is non-finite";

// A sparse random matrix with about a third of its entries set.
Operator random_operator(std::uint64_t rows, std::uint64_t cols, unsigned seed, MatrixFormat format) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Triplet> t;
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < cols; ++j) {
      // Drawing the values also advances the generator that picks the positions, and the standard
      // leaves open both the distribution's algorithm and the order of the two u(gen) calls. A
      // seed need not give the same matrix on another platform, so references must come from
      // to_dense(), not from stored numbers.
      if (gen() % 3 == 0) t.push_back(Triplet{i, j, Complex(u(gen), u(gen))});
    }
  }
  return Operator::from_triplets(rows, cols, std::move(t), format);
}

std::vector<Complex> dense_product(const std::vector<Complex>& a, const std::vector<Complex>& b,
                                   std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  std::vector<Complex> c(m * n, Complex(0, 0));
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t l = 0; l < k; ++l)
      for (std::uint64_t j = 0; j < n; ++j) c[i * n + j] += a[i * k + l] * b[l * n + j];
  return c;
}

std::vector<Complex> dense_adjoint(const std::vector<Complex>& a, std::uint64_t rows, std::uint64_t cols) {
  std::vector<Complex> t(rows * cols);
  // The result has `rows` columns, hence the stride j * rows: in a 3 x 5 matrix, element (1, 4)
  // moves from index 1 * 5 + 4 = 9 to 4 * 3 + 1 = 13.
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) t[j * rows + i] = std::conj(a[i * cols + j]);
  return t;
}

TEST(OperatorAlgebra, ProductAndProjectionAgreeWithDenseProducts) {
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator a = random_operator(4, 6, 1, f);
    const Operator b = random_operator(6, 3, 2, MatrixFormat::Csc);
    const Operator ab = a.product(b);
    // The result takes the format of the left operand; the right one is Csc throughout.
    EXPECT_EQ(ab.format(), f);
    EXPECT_EQ(ab.shape(), (Shape{4, 3}));
    expect_dense_near(ab.to_dense(), dense_product(a.to_dense(), b.to_dense(), 4, 6, 3), 1e-14);

    const Operator h = random_operator(6, 6, 3, MatrixFormat::Csr);
    const Operator p = random_operator(6, 2, 4, f);
    const Operator php = h.projected_by(p);
    // A projection is the adjoint of p times h times p, so a 6 x 2 projector gives a 2 x 2 result.
    // Its format follows the projector, not the Csr source.
    EXPECT_EQ(php.format(), f);
    EXPECT_EQ(php.shape(), (Shape{2, 2}));
    const auto hp = dense_product(h.to_dense(), p.to_dense(), 6, 6, 2);
    expect_dense_near(php.to_dense(), dense_product(dense_adjoint(p.to_dense(), 6, 2), hp, 2, 6, 2), 1e-14);
  }
  // A Hermitian operator projects to a matrix whose mirror entries are exact
  // conjugates (their rounding does not differ, however far they cancel).
  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator r = random_operator(7, 7, 6, MatrixFormat::Csc);
    // Entry (i, j) becomes r_ij + conj(r_ji) and its mirror r_ji + conj(r_ij). Floating-point
    // addition commutes, so these are exact conjugates before the projection starts.
    const Operator h = r.combine(r.adjoint(), 1.0).converted(f);
    const Operator php = h.projected_by(random_operator(7, 4, 7, MatrixFormat::Csc));
    const std::vector<Complex> d = php.to_dense();
    // The case i == j is included on purpose: a diagonal entry equals its own conjugate only if
    // its imaginary part is exactly zero.
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(d[i * 4 + j], std::conj(d[j * 4 + i])) << i << " " << j;
  }
  // A wide right operand takes the sorted path instead of the accumulator.
  const Operator a = random_operator(3, 2, 5, MatrixFormat::Csr);
  // Only columns 5 and 19999 are occupied, and the entries are given out of row and column order.
  const Operator wide = Operator::from_triplets(
      2, 20000, {{0, 19999, {1, 2}}, {1, 5, {-1, 0}}, {0, 5, {0.5, 0.5}}, {1, 19999, {3, 0}}},
      MatrixFormat::Csr);
  const Operator aw = a.product(wide);
  expect_dense_near(aw.to_dense(), dense_product(a.to_dense(), wide.to_dense(), 3, 2, 20000), 1e-14);
}

TEST(OperatorAlgebra, TransformsAndSums) {
  const Operator a = random_operator(3, 5, 7, MatrixFormat::Dia);
  const Operator b = random_operator(3, 5, 8, MatrixFormat::Dense);
  const auto da = a.to_dense();
  const auto db = b.to_dense();
  const Complex c(0.5, -2.0);
  // Holds the 3 x 5 = 15 reference values and is refilled before each comparison that uses it.
  std::vector<Complex> expect(15);
  for (std::size_t k = 0; k < 15; ++k) expect[k] = c * da[k];
  expect_dense_near(a.scaled(c).to_dense(), expect, 1e-15);
  for (std::size_t k = 0; k < 15; ++k) expect[k] = std::conj(da[k]);
  // Conjugation only flips signs, so no tolerance is needed.
  EXPECT_EQ(a.conjugated().to_dense(), expect);
  EXPECT_EQ(a.adjoint().to_dense(), dense_adjoint(da, 3, 5));
  EXPECT_EQ(a.transpose().shape(), (Shape{5, 3}));
  EXPECT_EQ(a.transpose().transpose().triplets(), a.triplets());
  for (std::size_t k = 0; k < 15; ++k) expect[k] = da[k] - db[k];
  const Operator diff = a.subtract(b);
  EXPECT_EQ(diff.format(), MatrixFormat::Dia);
  expect_dense_near(diff.to_dense(), expect, 1e-15);
  for (std::size_t k = 0; k < 15; ++k) expect[k] = da[k] + db[k];
  expect_dense_near(a.add(b).to_dense(), expect, 1e-15);

  for (MatrixFormat f : kAllMatrixFormats) {
    const Operator x = random_operator(3, 3, 9, f);
    // Each difference is exactly zero and must not count as an entry, not even in the Dense
    // format.
    EXPECT_EQ(x.subtract(x).nnz(), 0u);
    const Operator zero = x.scaled(Complex(0, 0));
    EXPECT_EQ(zero.nnz(), 0u);
    EXPECT_TRUE(zero.is_real());
    EXPECT_EQ(zero.format(), f);
  }
  // (m x 0)(0 x n) and a projector without columns.
  const Operator m0 = Operator::from_triplets(2, 0, {}, MatrixFormat::Dense);
  const Operator on = Operator::from_triplets(0, 3, {}, MatrixFormat::Csc);
  // With an inner dimension of 0 each element is an empty sum, which leaves 2 * 3 = 6 zeros.
  EXPECT_EQ(m0.product(on).to_dense(), std::vector<Complex>(6, Complex(0, 0)));
  const Operator p0 = Operator::from_triplets(4, 0, {}, MatrixFormat::MatrixFree);
  const Operator proj = random_operator(4, 4, 10, MatrixFormat::Csr).projected_by(p0);
  EXPECT_EQ(proj.shape(), (Shape{0, 0}));
  EXPECT_EQ(proj.format(), MatrixFormat::MatrixFree);
}

TEST(OperatorAlgebra, Refusals) {
  const Operator a = random_operator(3, 4, 11, MatrixFormat::Csr);
  const Operator sq = random_operator(3, 3, 12, MatrixFormat::Csr);
  expect_error([&] { a.scaled(Complex(NAN, 0)); }, ErrorKind::InvalidOptions,
               "invalid options: operator scale must be finite");
  expect_error([&] { a.add(sq); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: operator addition requires equal shapes");
  // Subtraction shares the message of addition.
  expect_error([&] { a.subtract(sq); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: operator addition requires equal shapes");
  expect_error([&] { a.product(sq); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: operator product has incompatible inner dimensions");
  const std::string projection =
      "dimension mismatch: operator projection requires a square source and matching projector rows";
  // Here the source is at fault: it is 3 x 4, although the projector has the matching 3 rows.
  expect_error([&] { a.projected_by(sq); }, ErrorKind::DimensionMismatch, projection);
  // Three transposes turn the 3 x 4 operator into a 4 x 3 one, so now the source is square and the
  // projector's row count is wrong.
  expect_error([&] { sq.projected_by(a.transpose().transpose().transpose()); }, ErrorKind::DimensionMismatch,
               projection);

  // Overflow: a scaled entry, a product sum and a sum of two operators.
  for (MatrixFormat f : kAllMatrixFormats) {
    // 1e308 is still finite, so construction succeeds, but 10 * 1e308, 1e308 * 1e308 and 1e308 +
    // 1e308 all exceed the largest double, about 1.8e308.
    const Operator big =
        Operator::from_triplets(2, 2, {{0, 0, {1e308, 0}}, {0, 1, {1e308, 0}}, {1, 0, {1, 0}}}, f);
    expect_error([&] { big.scaled(10.0); }, ErrorKind::InvalidCoupling, kTripletText);
    expect_error([&] { big.product(big); }, ErrorKind::InvalidCoupling, kTripletText);
    expect_error([&] { big.add(big); }, ErrorKind::InvalidCoupling, kTripletText);
    EXPECT_NO_THROW(big.subtract(big));
  }
}

}  // namespace
}  // namespace talvo
