/*
 * Checks what a linear operator promises its callers, mostly by repeating the same case in every
 * storage format. The cases cover refusals with their exact messages, output that is overwritten
 * rather than added to, transposes and adjoints, dense copies and shifted solvers. Two small
 * classes implement only the forward action, so calls on them run the inherited defaults instead
 * of a format's own code. Expected values come from hand-sized matrices or from a stored operator
 * given the same input.
 */
#include "operator/linear_operator.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "operator/operator_fixture.hpp"

namespace talvo {
namespace {

using testing::fixture_triplets;
using testing::kCols;
using testing::kRows;
using testing::test_vector;

using talvo::testing::expect_error;

// A map that keeps no entries: only `apply`, through a wrapped operator.
class ApplyOnly final : public LinearOperator {
 public:
  // Keeps a reference, so the wrapped operator must outlive this object.
  explicit ApplyOnly(const Operator& op) : op_(op) {}
  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override {
    ++applications;
    op_.apply(x, y);
  }
  bool is_real() const override { return false; }
  void apply_real(std::span<const double>, std::span<double>) const override {}
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

  // Mutable because `apply` is const; the tests read it to learn how often a default called the
  // map.
  mutable int applications = 0;

 private:
  const Operator& op_;
};

TEST(LinearOperator, LengthChecksLeaveOutputUntouched) {
  for (MatrixFormat format : kAllMatrixFormats) {
    SCOPED_TRACE(matrix_format_name(format));
    const Operator real = Operator::from_triplets(2, 3, {{0, 1, {1, 0}}}, format);
    const Operator complex = Operator::from_triplets(2, 3, {{0, 1, {1, 1}}}, format);
    std::vector<Complex> x(2, Complex(1, 1));
    std::vector<Complex> y(2, Complex(4, 4));
    // Only the input is wrong here: 2 entries where 3 columns need 3. The output length fits, so
    // an operator that wrote before checking would disturb the 4+4i values.
    expect_error([&] { real.apply(x, y); }, ErrorKind::DimensionMismatch,
                 "dimension mismatch: shape (2, 3) requires input length 3 and output length 2, "
                 "got 2 and 2");
    EXPECT_EQ(y, std::vector<Complex>(2, Complex(4, 4)));
    std::vector<double> xr(3, 1.0);
    std::vector<double> yr(5, 4.0);
    // The operator is complex as well, yet the length error is expected, so lengths are checked
    // before realness.
    expect_error([&] { complex.apply_real(xr, yr); }, ErrorKind::DimensionMismatch,
                 "dimension mismatch: shape (2, 3) requires real input length 3 and output length "
                 "2, got 3 and 5");
    // With both lengths now right, the complex entry 1+i is the sole reason left to refuse.
    yr.assign(2, 4.0);
    expect_error([&] { complex.apply_real(xr, yr); }, ErrorKind::UnsupportedBackend,
                 "unsupported backend: real action requires an operator with real-valued storage");
    EXPECT_EQ(yr, std::vector<double>(2, 4.0));
    const std::string transpose_text =
        "dimension mismatch: transpose of shape (2, 3) requires input length 2 and output length 3";
    std::vector<Complex> x7(7);
    std::vector<Complex> y1(1);
    expect_error([&] { real.apply_transpose(x7, y1); }, ErrorKind::DimensionMismatch, transpose_text);
    expect_error([&] { real.apply_adjoint(x7, y1); }, ErrorKind::DimensionMismatch, transpose_text);
    // The qualified name bypasses virtual dispatch, so the base class version has to make the same
    // check itself.
    expect_error([&] { real.LinearOperator::apply_adjoint(x7, y1); }, ErrorKind::DimensionMismatch,
                 transpose_text);
  }
}

TEST(LinearOperator, TransposeAndAdjointOfAnImaginaryEntry) {
  for (MatrixFormat format : kAllMatrixFormats) {
    // The one entry is i at row 0, column 1. With x = (1, 0) the transpose gives (0, i) and the
    // adjoint gives (0, -i), so a forgotten or an extra conjugation flips the sign.
    const Operator op = Operator::from_triplets(2, 2, {{0, 1, {0, 1}}}, format);
    const std::vector<Complex> x = {{1, 0}, {0, 0}};
    std::vector<Complex> y(2);
    op.apply_adjoint(x, y);
    EXPECT_EQ(y, (std::vector<Complex>{{0, 0}, {0, -1}})) << matrix_format_name(format);
    op.apply_transpose(x, y);
    EXPECT_EQ(y, (std::vector<Complex>{{0, 0}, {0, 1}})) << matrix_format_name(format);
  }
}

TEST(LinearOperator, ApplyOverwritesStaleOutput) {
  for (MatrixFormat format : kAllMatrixFormats) {
    // With no entries, no row receives a contribution, so the old 8+8i goes away only if the
    // product clears its output first. The real product is accepted too: an operator without
    // entries counts as real.
    const Operator empty = Operator::from_triplets(3, 2, {}, format);
    std::vector<Complex> y(3, Complex(8, 8));
    empty.apply(std::vector<Complex>(2, Complex(1, 1)), y);
    EXPECT_EQ(y, std::vector<Complex>(3)) << matrix_format_name(format);
    std::vector<double> yr(3, 8.0);
    empty.apply_real(std::vector<double>(2, 1.0), yr);
    EXPECT_EQ(yr, std::vector<double>(3));
  }
}

TEST(LinearOperator, ProbingDefaultsMatchStoredEntries) {
  // The map does not override the transpose or the adjoint, so the inherited versions must recover
  // them from `apply` alone. They are held to the stored operator's results within rounding.
  const Operator op = Operator::from_triplets(kRows, kCols, fixture_triplets(false), MatrixFormat::Csr);
  const ApplyOnly map(op);
  const auto x = test_vector(kRows, 2.0);
  std::vector<Complex> want(kCols);
  std::vector<Complex> got(kCols);
  op.apply_transpose(x, want);
  map.apply_transpose(x, got);
  for (std::uint64_t j = 0; j < kCols; ++j) EXPECT_LE(std::abs(got[j] - want[j]), 1e-13);
  // The default transpose costs one application per column. The count is read before the adjoint
  // runs, which would raise it.
  EXPECT_EQ(map.applications, static_cast<int>(kCols));
  op.apply_adjoint(x, want);
  map.apply_adjoint(x, got);
  for (std::uint64_t j = 0; j < kCols; ++j) EXPECT_LE(std::abs(got[j] - want[j]), 1e-13);
}

TEST(LinearOperator, MaterializeDenseEqualsToDense) {
  for (MatrixFormat format : kAllMatrixFormats) {
    const Operator op = Operator::from_triplets(kRows, kCols, fixture_triplets(false), format);
    EXPECT_EQ(materialize_dense(op), op.to_dense()) << matrix_format_name(format);
  }
  // Zero columns leave nothing to probe, so the result is empty and the map is never applied.
  const Operator no_columns = Operator::from_triplets(4, 0, {}, MatrixFormat::Csr);
  const ApplyOnly map(no_columns);
  EXPECT_TRUE(materialize_dense(map).empty());
  EXPECT_EQ(map.applications, 0);
  // 2^40 by 2^40 is 2^80 entries. In 64 bits that product wraps to 0, so the size has to be
  // refused by a check that notices the overflow.
  const Operator huge =
      Operator::from_triplets(std::uint64_t(1) << 40, std::uint64_t(1) << 40, {}, MatrixFormat::MatrixFree);
  expect_error([&] { (void)materialize_dense(huge); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: dense matrix of shape (1099511627776, 1099511627776) is too "
               "large to hold");
}

// One period of a drive: a cyclic shift with phases e^{i k}.
class CyclicPeriod final : public PeriodMap {
 public:
  std::uint64_t dimension() const override { return 3; }
  void apply_period(std::span<const Complex> x, std::span<Complex> y) const override {
    // Column k has its one nonzero in row (k + 1) % 3, so column 2 wraps to row 0 with phase
    // e^{2i}. The shift reaches each row once, which leaves no stale output.
    for (std::uint64_t k = 0; k < 3; ++k) y[(k + 1) % 3] = std::polar(1.0, double(k)) * x[k];
  }
};

TEST(LinearOperator, MaterializesAPeriodMap) {
  const auto m = materialize_dense(CyclicPeriod());
  ASSERT_EQ(m.size(), 9U);
  for (std::uint64_t i = 0; i < 3; ++i) {
    for (std::uint64_t j = 0; j < 3; ++j) {
      // The dense copy is row-major: `m[i * 3 + j]` is row i, column j.
      const Complex want = i == (j + 1) % 3 ? std::polar(1.0, double(j)) : Complex(0, 0);
      EXPECT_EQ(m[i * 3 + j], want);
    }
  }
}

TEST(LinearOperator, ShiftedSolverOnlyForCsc) {
  const std::string text =
      "invalid options: shifted factorization requires a square operator and finite shift";
  const double inf = std::numeric_limits<double>::infinity();
  for (MatrixFormat format : kAllMatrixFormats) {
    SCOPED_TRACE(matrix_format_name(format));
    const Operator square = Operator::from_triplets(2, 2, {{0, 0, {1, 0}}, {1, 0, {2, 0}}}, format);
    // A bad shift is an error in every format, including those that have no solver to offer.
    for (double sigma : {std::nan(""), inf, -inf}) {
      expect_error([&] { (void)square.shifted_solver(sigma); }, ErrorKind::InvalidOptions, text);
    }
    // The shift is finite here, so the shape alone causes the refusal.
    const Operator rect = Operator::from_triplets(2, 3, {}, format);
    expect_error([&] { (void)rect.shifted_solver(0.5); }, ErrorKind::InvalidOptions, text);
    const auto solver = square.shifted_solver(0.5);
    // For valid arguments, a null result means the format has no factorization; it is not an
    // error.
    EXPECT_EQ(solver != nullptr, format == MatrixFormat::Csc);
  }
}

}  // namespace
}  // namespace talvo
