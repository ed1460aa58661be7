#include "operator/expm_action_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/dense_backend.hpp"
#include "error/talvo_error.hpp"
#include "operator/exp_op.hpp"
#include "operator/operator.hpp"
#include "solve/spin_chain_operator.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

// Half the spacing of doubles at 1.0, passed as the tolerance when a plan should be as accurate as
// double precision allows.
constexpr double kUnitRoundoff = 0x1p-53;
// The last degree in TAYLOR_THETA, so the default plans may choose from the whole table;
// TableDegrees pins that last entry.
constexpr std::uint64_t kMaxDegree = 55;
constexpr std::uint64_t kMaxSubsteps = 10000;

// A map that keeps no entries, or lists them without being an `Operator`.
class Wrapped final : public LinearOperator {
 public:
  // With lists_entries false, stored_triplets() gives nullopt and the matrix can be learnt only
  // through apply(). With true, the entries are handed over but the object is still not an
  // Operator, so a path special to Operator storage cannot be taken.
  Wrapped(std::shared_ptr<const Operator> op, bool lists_entries)
      : op_(std::move(op)), lists_(lists_entries) {}
  Shape shape() const override { return op_->shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override { op_->apply(x, y); }
  bool is_real() const override { return false; }
  // Leaves its output untouched. is_real() answers false, so a caller that honours it stays on the
  // complex apply().
  void apply_real(std::span<const double>, std::span<double>) const override {}
  std::optional<std::vector<Triplet>> stored_triplets() const override {
    if (lists_) return op_->triplets();
    return std::nullopt;
  }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  // Shared ownership keeps the wrapped operator alive for as long as the wrapper, even when the
  // caller drops its own pointer.
  std::shared_ptr<const Operator> op_;
  bool lists_;
};

// Values are row-major and must number rows * cols: {1, 2, 3, 4} as 2 x 2 has 2 at row 0, column
// 1. The shared pointer is what Wrapped and ExpOp take; default_plan takes the dereferenced
// operator.
std::shared_ptr<const Operator> dense(std::uint64_t rows, std::uint64_t cols, std::vector<Complex> values) {
  return std::make_shared<const Operator>(Operator::from_dense(rows, cols, std::move(values)));
}

// The plan is made from the operator but does not stand in for it: callers pass the operator again
// to apply().
ExpmActionPlan default_plan(const LinearOperator& op, Complex c) {
  return ExpmActionPlan::make(op, kMaxDegree, kMaxSubsteps, c, kUnitRoundoff);
}

// Needs i < n, which is not checked. Applying a plan to unit(n, i) gives column i of exp(c A).
std::vector<Complex> unit(std::uint64_t n, std::uint64_t i) {
  std::vector<Complex> x(n, Complex(0.0, 0.0));
  x[i] = Complex(1.0, 0.0);
  return x;
}

// Deterministic values with both parts nonzero.
std::vector<Complex> sample_vector(std::uint64_t n) {
  // No random source is involved, so a failure repeats exactly. Entry 0 is (sin 1, cos 0), about
  // (0.841, 1).
  std::vector<Complex> x(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    x[i] = Complex(std::sin(1.0 + 0.7 * static_cast<double>(i)), std::cos(0.3 * static_cast<double>(i * i)));
  }
  return x;
}

// The tolerance is absolute, so callers multiply it by a norm of the data. A NaN entry fails,
// since no comparison with NaN holds. The ASSERT on the sizes returns from this helper alone; the
// calling test goes on.
void expect_close(const std::vector<Complex>& actual, const std::vector<Complex>& expected,
                  double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_LE(std::abs(actual[i] - expected[i]), tolerance) << "entry " << i;
  }
}

// The cost compared is degree times substeps, where the substeps are w divided by the norm the
// degree can take, rounded up. For w = 100 at degree 40 that is 100 / 6 = 16.7, so 17 substeps and
// a cost of 680. For w = 9, two substeps of 35 cost 70 and beat two of 40, which cost 80.
TEST(TaylorParameters, LeastCostDegreeAndSubsteps) {
  struct Case {
    double w;
    std::uint64_t max_degree;
    TaylorParameters expected;
  };
  const std::vector<Case> cases{
      {1.0, 55, {18, 1}},
      {10.0, 55, {40, 2}},
      {10.0, 20, {20, 7}},
      // No substep takes a norm above 6 (degree 40), whatever max_degree
      // allows: 9 takes two substeps of degree 35, not one of 55.
      {100.0, 55, {40, 17}},
      {9.0, 55, {35, 2}},
      {6.0, 55, {40, 1}},
      // m = 40, s = 5 and m = 50, s = 4 cost the same; the smaller degree wins.
      {29.75, 55, {40, 5}},
      // A NaN quotient counts as one substep; an infinite one saturates, so
      // every cost saturates and the first degree stays.
      {std::numeric_limits<double>::quiet_NaN(), 55, {1, 1}},
      {std::numeric_limits<double>::infinity(), 55, {1, UINT64_MAX}},
      {1e300, 55, {1, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(select_taylor_parameters(c.w, c.max_degree), c.expected);
  }
  // The table starts at degree 1, so a limit of 0 leaves nothing to choose and must be refused
  // rather than answered with a default.
  expect_error([] { select_taylor_parameters(1.0, 0); }, ErrorKind::InvalidOptions,
               "invalid options: Taylor degree is below the minimum supported degree");
}

TEST(TaylorParameters, TableDegrees) {
  // Starting from 0 makes the first comparison demand a degree of at least 1. The strict order
  // also rules out duplicate degrees.
  std::uint64_t previous = 0;
  for (const auto& [m, theta] : TAYLOR_THETA) {
    EXPECT_GT(m, previous);
    EXPECT_GT(theta, 0.0);
    previous = m;
  }
  EXPECT_EQ(TAYLOR_THETA.back().first, 55u);
  // Thirty strictly rising positive integers that end at 30 can only be 1 to 30, so this entry and
  // the loop together fix the first thirty degrees. The next entry then shows where the steps of
  // five begin.
  EXPECT_EQ(TAYLOR_THETA[29].first, 30u);
  EXPECT_EQ(TAYLOR_THETA[30].first, 35u);
}

TEST(ExpmActionPlan, TwoByTwoGeneratorMatchesClosedForm) {
  const auto a = dense(2, 2, {{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  const ExpmActionPlan plan = default_plan(*a, {1, 0});
  // The trace is 5, so mu = 5 / 2 = 2.5 and A - mu I = [[-1.5, 2], [3, 1.5]]. Its column sums are
  // 4.5 and 3.5; the larger is the one-norm, and |c| = 1 leaves it unchanged.
  EXPECT_EQ(plan.trace_shift(), Complex(2.5, 0.0));
  EXPECT_EQ(plan.scaled_norm(), 4.5);
  EXPECT_EQ(plan.degree(), 35u);
  EXPECT_EQ(plan.substeps(), 1u);
  // The input is the first unit vector, so y is the first column of exp(A).
  const std::vector<Complex> y = plan.apply(*a, unit(2, 0));
  EXPECT_NEAR(y[0].real(), 51.968956198705, 51.968956198705 * 1e-13);
  EXPECT_NEAR(y[1].real(), 112.104846850505, 112.104846850505 * 1e-13);
  // Matrix, coefficient and input are real, so the imaginary parts must be exactly zero, not
  // merely small.
  EXPECT_EQ(y[0].imag(), 0.0);
  EXPECT_EQ(y[1].imag(), 0.0);
}

TEST(ExpmActionPlan, HeisenbergRingMatchesSpectralExponential) {
  const auto h = std::make_shared<const Operator>(testing::heisenberg_operator(8, MatrixFormat::Csr));
  ASSERT_EQ(h->rows(), 70u);
  // Row-major, n * n = 4900 entries, as spectral_exponential and the product loop below index
  // them.
  const std::vector<Complex> hd = h->to_dense();
  const std::vector<Complex> x = sample_vector(70);
  for (const Complex c : {Complex(0.0, -2.0), Complex(-0.5, 0.0)}) {
    SCOPED_TRACE(c);
    // A reference that shares no Taylor step with the plan: the full exponential is formed and
    // then multiplied into x.
    const std::vector<Complex> u = backend::spectral_exponential(hd, 70, c);
    std::vector<Complex> expected(70, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < 70; ++i) {
      for (std::size_t j = 0; j < 70; ++j) expected[i] += u[i * 70 + j] * x[j];
    }
    const ExpOp op = ExpOp::make(h, c, kMaxDegree, kMaxSubsteps, kUnitRoundoff);
    // The nonzero fill shows whether apply() overwrites y; an implementation that added to it
    // would be off by 7 in both parts.
    std::vector<Complex> y(70, Complex(7.0, 7.0));
    op.apply(x, y);
    expect_close(y, expected, 1e-12 * vector_infinity_norm(x));
    // Through the interface, A - mu I is formed after the product rather
    // than from the diagonal: the same values to rounding.
    expect_close(op.plan().apply(Wrapped(h, false), x), y, 1e-13 * vector_infinity_norm(x));
    // The real-time propagator is unitary.
    if (c.real() == 0.0) {
      // Sums of squared moduli, taken only for c = -2i. With c = -0.5 the exponential is not
      // unitary and the norm may change.
      double in = 0.0;
      double out = 0.0;
      for (std::size_t i = 0; i < 70; ++i) {
        in += std::norm(x[i]);
        out += std::norm(y[i]);
      }
      EXPECT_NEAR(out, in, 1e-12 * in);
    }
  }
}

TEST(ExpmActionPlan, ScalarGeneratorAndTrivialInputs) {
  const Complex mu(2.5, -0.5);
  const auto a = std::make_shared<const Operator>(
      Operator::from_triplets(3, 3, {{0, 0, mu}, {1, 1, mu}, {2, 2, mu}}, MatrixFormat::Csc));
  const Complex c(0.3, 0.4);
  const ExpmActionPlan plan = default_plan(*a, c);
  EXPECT_EQ(plan.degree(), 0u);
  EXPECT_EQ(plan.substeps(), 1u);
  const std::vector<Complex> x = sample_vector(3);
  std::vector<Complex> expected(3);
  for (std::size_t i = 0; i < 3; ++i) expected[i] = std::exp(c * mu) * x[i];
  expect_close(plan.apply(*a, x), expected, 1e-15);

  // c = 0 returns the input bit for bit; a zero vector gives zeros.
  const auto h = std::make_shared<const Operator>(testing::heisenberg_operator(6, MatrixFormat::Csr));
  const std::vector<Complex> v = sample_vector(h->rows());
  EXPECT_EQ(default_plan(*h, {0, 0}).apply(*h, v), v);
  // A zero result is right here because the input is zero. The Errors test covers the other case,
  // where a nonzero input whose result vanishes is refused as an underflow.
  const std::vector<Complex> zeros(h->rows(), Complex(0.0, 0.0));
  EXPECT_EQ(default_plan(*h, {0, -1}).apply(*h, zeros), zeros);

  // With no diagonal there is no mean entry to shift by, so dimension 0 has to be handled without
  // dividing by n.
  const auto empty = dense(0, 0, {});
  const ExpmActionPlan empty_plan = default_plan(*empty, {1, 0});
  EXPECT_EQ(empty_plan.dimension(), 0u);
  EXPECT_TRUE(empty_plan.apply(*empty, std::vector<Complex>{}).empty());
}

TEST(ExpmActionPlan, TinyCoefficientOnLargeGeneratorIsNotSkipped) {
  // The coefficient 1e-17 lies below the unit roundoff of about 1.1e-16, yet c times this entry is
  // 1. Whether there is work to do must be judged from the product, never from c alone.
  const Complex big(1e17, 0.0);
  const auto swap = dense(2, 2, {{0, 0}, big, big, {0, 0}});
  const std::vector<Complex> y = default_plan(*swap, {1e-17, 0}).apply(*swap, unit(2, 0));
  // c A is [[0, 1], [1, 0]], so the first column of the exponential is (cosh 1, sinh 1).
  EXPECT_NEAR(y[0].real(), 1.5430806348152437, 1e-15);
  EXPECT_NEAR(y[1].real(), 1.1752011936438014, 1e-15);

  const auto scalar = dense(2, 2, {big, {0, 0}, {0, 0}, big});
  const std::vector<Complex> x = sample_vector(2);
  std::vector<Complex> expected(2);
  for (std::size_t i = 0; i < 2; ++i) expected[i] = std::exp(1.0) * x[i];
  expect_close(default_plan(*scalar, {1e-17, 0}).apply(*scalar, x), expected, 1e-14);
}

// exp((c / s) (s A)) (t x) = t exp(c A) x for operator scales s and vector
// norms t across the double range, wherever the entries and the result fit:
// against closed forms (sigma_x, a diagonal) and the spectral exponential
// of the unscaled matrix, with one substep and with several.
TEST(ExpmActionPlan, ScalesOfOperatorAndVectorDoNotDecideTheAnswer) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<Complex> matrix;  // A, row-major
    Complex c;                    // the coefficient of the unscaled A
    double smallest_norm;         // below it exp(c A) t x underflows
  };
  // A Hermitian 12 x 12 matrix: the upper triangle is filled from sines and cosines and mirrored
  // with the conjugate.
  std::vector<Complex> random(144);
  for (std::size_t r = 0; r < 12; ++r) {
    for (std::size_t col = r; col < 12; ++col) {
      const double a = std::sin(1.0 + 3.7 * static_cast<double>(r * 12 + col));
      // A diagonal entry equals its own conjugate, so its imaginary part has to be zero.
      const double b = r == col ? 0.0 : std::cos(0.9 * static_cast<double>(r + 5 * col));
      random[r * 12 + col] = Complex(a, b);
      random[col * 12 + r] = Complex(a, -b);
    }
  }
  const std::vector<Complex> sigma_x{{0, 0}, {1, 0}, {1, 0}, {0, 0}};
  const std::vector<Complex> diag{{1, 0}, {0, 0}, {0, 0}, {0, 0}, {1.5, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 0}};
  // The sigma_x names follow from its norm of 1 and the limit of 6 a substep: |c| = 5 takes one,
  // 10 takes two and 300 takes 50. For diag(1, 1.5, 2) the shift is 1.5, which leaves a norm of
  // 0.5 * 100 = 50.
  const std::vector<Case> cases{
      {"sigma_x, one substep", 2, sigma_x, {0, -5}, 0.0},
      {"sigma_x, two substeps", 2, sigma_x, {0, -10}, 0.0},
      {"sigma_x, many substeps", 2, sigma_x, {0, -300}, 0.0},
      {"random 12 x 12", 12, random, {0, -1}, 0.0},
      {"random 12 x 12, complex coefficient", 12, random, {-2, -3}, 1e-250},
      {"diag(1, 1.5, 2)", 3, diag, {-100, 0}, 1e-250},
  };
  for (const Case& k : cases) {
    const std::vector<Complex> x = sample_vector(k.n);
    const std::vector<Complex> u = backend::spectral_exponential(k.matrix, k.n, k.c);
    std::vector<Complex> reference(k.n, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < k.n; ++i) {
      for (std::size_t j = 0; j < k.n; ++j) reference[i] += u[i * k.n + j] * x[j];
    }
    if (k.n == 2) {
      // exp(c sigma_x) = cosh(c) + sinh(c) sigma_x.
      reference = {std::cosh(k.c) * x[0] + std::sinh(k.c) * x[1], std::sinh(k.c) * x[0] + std::cosh(k.c) * x[1]};
    } else if (k.n == 3) {
      // In row-major order with n = 3 the diagonal sits at indices 0, 4 and 8.
      for (std::size_t i = 0; i < 3; ++i) reference[i] = std::exp(k.c * k.matrix[4 * i]) * x[i];
    }
    // Dividing c by s cancels the factor in A, so one reference serves all scales. At s = 1e200
    // and t = 1e300 the plain product A (t x) would overflow although c A (t x) fits, so the order
    // in which factors are multiplied matters.
    for (const double s : {1e-8, 1.0, 1e8, 1e100, 1e200}) {
      std::vector<Complex> scaled_matrix = k.matrix;
      for (Complex& z : scaled_matrix) z *= s;
      const auto a = dense(k.n, k.n, scaled_matrix);
      const ExpmActionPlan plan = default_plan(*a, k.c / s);
      // From 1e155 up, the square of t passes the largest double, about 1.8e308, and at 1e-200 and
      // below it underflows to zero. A norm built from squared moduli would fail at either end.
      for (const double t : {1e-300, 1e-200, 1e-100, 1.0, 1e100, 1e155, 1e200, 1e300}) {
        // For the diagonal case the largest factor is exp(-100), about 3.7e-44. Times 1e-300 it
        // falls far below the smallest double, 4.9e-324, which is a refusal and not an answer to
        // compare.
        if (t < k.smallest_norm) continue;
        // Logarithms are printed because std::to_string writes six decimals, which would turn
        // 1e-300 into 0.000000.
        SCOPED_TRACE(std::string(k.name) + ", s = " + std::to_string(std::log10(s)) +
                     ", t = " + std::to_string(std::log10(t)));
        std::vector<Complex> tx = x;
        for (Complex& z : tx) z *= t;
        std::vector<Complex> expected = reference;
        for (Complex& z : expected) z *= t;
        const std::vector<Complex> y = plan.apply(*a, tx);
        expect_close(y, expected, 1e-11 * t * vector_infinity_norm(reference));
      }
    }
  }
}

TEST(ExpmActionPlan, EntrySourcesAndApplicationPathsAgree) {
  // A complex non-Hermitian generator with repeated diagonal structure.
  std::vector<Triplet> entries;
  // Row r gets its entries at columns r, r + 2 and r + 5 modulo 9, so no position is listed twice.
  // The mean of the diagonal is 2 - 0.25i.
  for (std::uint64_t i = 0; i < 9; ++i) {
    entries.push_back({i, i, Complex(0.5 * static_cast<double>(i), -0.25)});
    entries.push_back({i, (i + 2) % 9, Complex(1.0, 0.5 * static_cast<double>(i % 3))});
    entries.push_back({(i + 4) % 9, i, Complex(-0.75, 0.0)});
  }
  const std::vector<Complex> x = sample_vector(9);
  for (MatrixFormat format : kAllMatrixFormats) {
    SCOPED_TRACE(matrix_format_name(format));
    const auto op = std::make_shared<const Operator>(Operator::from_triplets(9, 9, entries, format));
    const ExpmActionPlan streamed = default_plan(*op, {0.2, -1.3});
    const std::vector<Complex> expected = streamed.apply(*op, x);
    // false leaves the plan to recover the entries from products, true lets it read the list.
    for (bool lists : {false, true}) {
      const Wrapped wrapped(op, lists);
      const ExpmActionPlan other = default_plan(wrapped, {0.2, -1.3});
      // The shift and norm are compared exactly, not to rounding. A source that summed the same
      // entries in another order could differ in the last bit and fail here.
      EXPECT_EQ(other.trace_shift(), streamed.trace_shift());
      EXPECT_EQ(other.scaled_norm(), streamed.scaled_norm());
      EXPECT_EQ(other.degree(), streamed.degree());
      EXPECT_EQ(other.substeps(), streamed.substeps());
      // Applying through the interface gives the storage's own values to
      // rounding (compressed rows take the shift from the diagonal).
      expect_close(other.apply(wrapped, x), expected, 1e-13 * vector_infinity_norm(expected));
    }
    // The norm from the listed entries does not include c; the plan multiplies it by |c|, here
    // sqrt(0.04 + 1.69), about 1.315.
    const ShiftedNorm direct = shifted_one_norm(op->triplets(), 9);
    EXPECT_EQ(streamed.trace_shift(), direct.trace_shift);
    EXPECT_EQ(streamed.scaled_norm(), std::abs(Complex(0.2, -1.3)) * direct.norm);
  }
}

TEST(ExpmActionPlan, DenseProbingDropsExactZerosButShiftsEveryDiagonal) {
  // The four values are read row by row for n = 2. Both 0 and -0.0 compare equal to zero and are
  // dropped, which leaves positions (0, 0) and (1, 0).
  const std::vector<Triplet> listed =
      dense_entries_to_triplets(std::vector<Complex>{{2, 0}, {0, 0}, {0, -3}, {-0.0, 0}}, 2);
  ASSERT_EQ(listed.size(), 2u);
  // Non-finite values stay listed so that the norm can refuse them.
  EXPECT_EQ(dense_entries_to_triplets(std::vector<Complex>{{0, 0}, {std::nan(""), 0}}, 2).size(), 1u);
  EXPECT_EQ(listed[0], (Triplet{0, 0, {2, 0}}));
  EXPECT_EQ(listed[1], (Triplet{1, 0, {0, -3}}));
  // mu = 1; column 0: |-3i| + |2 - 1| = 4; column 1: |0 - 1| = 1.
  const ShiftedNorm shifted = shifted_one_norm(listed, 2);
  // The trace is divided by the dimension, (2 + 0) / 2 = 1. Dividing by the number of listed
  // diagonal entries would give 2.
  EXPECT_EQ(shifted.trace_shift, Complex(1.0, 0.0));
  EXPECT_EQ(shifted.norm, 4.0);
}

TEST(ExpmActionPlan, VectorInfinityNorm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(vector_infinity_norm({}), 0.0);
  // The NaN entry is passed over and |3 + 4i| = 5 is returned, so a finite result here does not
  // show that the vector is finite.
  EXPECT_EQ(vector_infinity_norm(std::vector<Complex>{{3, 4}, {-1, 0}, {nan, 0}}), 5.0);
  // Squaring 1e300 would overflow, while the modulus, about 1.41e300, is still a double.
  EXPECT_EQ(vector_infinity_norm(std::vector<Complex>{{1e300, 1e300}}), std::hypot(1e300, 1e300));
}

TEST(ExpmActionPlan, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto square = dense(2, 2, {{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  const auto wide = dense(2, 3, std::vector<Complex>(6, Complex(1, 0)));
  const std::string controls = "invalid options: exponential action controls must be positive: ";
  const std::string coefficient = "invalid options: exponential action coefficient must be finite, got ";

  // Non-square wins over bad controls.
  expect_error(
      [&] {
        // Each argument here is wrong, so the message shows which check comes first: the shape,
        // before the controls and the coefficient.
        ExpmActionPlan::make(*wide, 0, 0, {nan, 0}, nan);
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: exponential action requires a square operator");
  expect_error(
      [&] {
        ExpOp::make(wide, {nan, 0}, 0, 0, nan);
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: exponential action requires a square operator");

  struct Controls {
    Complex c;
    std::uint64_t max_degree;
    std::uint64_t max_substeps;
    double tolerance;
    std::string text;
  };
  // Every wrong control is named with its value, as the request names it.
  const std::vector<Controls> refused{
      {{1, 0}, 55, 10, 0.0, controls + "tolerance is 0"},
      {{1, 0}, 55, 10, -0.0, controls + "tolerance is -0"},
      {{1, 0}, 55, 10, nan, controls + "tolerance is nan"},
      {{1, 0}, 55, 10, inf, controls + "tolerance is inf"},
      {{1, 0}, 55, 10, -1.0, controls + "tolerance is -1"},
      {{1, 0}, 0, 10, 1e-16, controls + "max_degree is 0"},
      {{1, 0}, 55, 0, 1e-16, controls + "max_substeps is 0"},
      {{1, 0}, 0, 0, -1.0, controls + "max_degree is 0, tolerance is -1, max_substeps is 0"},
      {{0, inf}, 55, 10, 1e-16, coefficient + "(0, inf)"},
      {{nan, 0}, 0, 10, 1e-16, coefficient + "(nan, 0)"},
  };
  for (const Controls& k : refused) {
    SCOPED_TRACE(k.text);
    expect_error([&] { ExpmActionPlan::make(*square, k.max_degree, k.max_substeps, k.c, k.tolerance); },
                 ErrorKind::InvalidOptions, k.text);
    // Both entry points must refuse with the same text. Their argument orders differ: ExpOp::make
    // takes c straight after the operator, ExpmActionPlan::make after the two limits.
    expect_error([&] { ExpOp::make(square, k.c, k.max_degree, k.max_substeps, k.tolerance); },
                 ErrorKind::InvalidOptions, k.text);
  }
  // Zero is refused but the smallest positive double is accepted and kept unchanged, so the
  // tolerance has no other lower bound.
  const double smallest = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(ExpOp::make(square, {1, 0}, 55, 10, smallest).tolerance(), smallest);

  // w = 10 needs two substeps.
  const auto swap = dense(2, 2, {{0, 0}, {10, 0}, {10, 0}, {0, 0}});
  // Caught by hand because the error's iteration count and residual are checked too: they carry
  // the budget, 1, and the norm, 10.
  try {
    ExpOp::make(swap, {1, 0}, 55, 1, 1e-16);
    ADD_FAILURE() << "expected NotConverged";
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), 1u);
    EXPECT_EQ(e.residual(), 10.0);
    // The text keeps its start and names the budget to raise.
    EXPECT_EQ(
        e.message(),
        "solver did not converge after 1 iterations; residual=1e1; the action of norm |c| * ||A - mu I||_1 = "
        "10 needs 2 substeps at max_degree 55: raise max_substeps (now 1) to at least 2, or split the "
        "coefficient into shorter actions");
  }

  for (const double bad : {inf, nan}) {
    // The bad value is off the diagonal, so the trace and the shift stay finite and a test of the
    // shift alone would miss it.
    const auto generator = dense(2, 2, {{1, 0}, {bad, 0}, {0, 0}, {1, 0}});
    const std::string finite_text = "invalid options: exponential generator entries must be finite";
    expect_error([&] { default_plan(*generator, {1, 0}); }, ErrorKind::InvalidOptions, finite_text);
    expect_error(
        [&] {
          default_plan(Wrapped(generator, false), {1, 0});
        },
        ErrorKind::InvalidOptions, finite_text);
  }

  const ExpmActionPlan plan = default_plan(*square, {1, 0});
  expect_error([&] { plan.apply(*square, std::vector<Complex>(3)); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: exponential plan, operator, and state dimensions do not match");
  // The vector fits the plan here and the operator does not. A plan can be handed an operator
  // other than the one it was made from, so apply() has to compare all three sizes.
  expect_error([&] { plan.apply(*dense(3, 3, std::vector<Complex>(9)), std::vector<Complex>(2)); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: exponential plan, operator, and state dimensions do not match");

  // exp(800) and cosh(900) overflow the result; exp(-800) underflows it
  // whole (exp(-745) is the smallest double, answered as such).
  const auto shifted = dense(1, 1, {{800, 0}});
  expect_error(
      [&] {
        default_plan(*shifted, {1, 0}).apply(*shifted, unit(1, 0));
      },
      ErrorKind::UnsupportedBackend, "unsupported backend: exponential action produced non-finite values");
  expect_error(
      [&] {
        default_plan(*shifted, {-1, 0}).apply(*shifted, unit(1, 0));
      },
      ErrorKind::UnsupportedBackend,
      "unsupported backend: exponential action underflowed: every entry of the result is below the smallest "
      "double");
  // A 1 x 1 matrix equals its shift, so the answer is the single factor exp(-745), which rounds to
  // the smallest subnormal double. This is the last case before the underflow refusal.
  const auto edge = dense(1, 1, {{745, 0}});
  EXPECT_EQ(default_plan(*edge, {-1, 0}).apply(*edge, unit(1, 0))[0],
            Complex(std::numeric_limits<double>::denorm_min(), 0.0));
  // The trace is zero, so this overflow builds up in the Taylor steps, with a norm of 900, and not
  // in the factor exp(c mu) as above.
  const auto large = dense(2, 2, {{0, 0}, {300, 0}, {300, 0}, {0, 0}});
  expect_error(
      [&] {
        default_plan(*large, {3, 0}).apply(*large, unit(2, 0));
      },
      ErrorKind::UnsupportedBackend, "unsupported backend: exponential action produced non-finite values");

  // ExpOp's own length check leaves y untouched.
  const ExpOp op = ExpOp::make(square, {1, 0}, 55, 10, 1e-16);
  std::vector<Complex> x(3, Complex(1, 0));
  std::vector<Complex> y(2, Complex(5, 5));
  expect_error([&] { op.apply(x, y); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: shape (2, 2) requires input length 2 and output length 2, got 3 and 2");
  // The length check has to come before the first write to y.
  EXPECT_EQ(y, std::vector<Complex>(2, Complex(5, 5)));
  // The answer is false even though this matrix and coefficient are real.
  EXPECT_FALSE(op.is_real());
  EXPECT_FALSE(op.stored_triplets().has_value());
  EXPECT_EQ(op.shifted_solver(0.0), nullptr);
}

// An action beyond its substep budget, or beyond any budget, is refused
// with what answers; following each named change answers within the
// substeps it names.
TEST(ExpmActionPlan, SubstepRefusalsNameWhatAnswers) {
  const auto sigma_x = dense(2, 2, {{0, 0}, {1, 0}, {1, 0}, {0, 0}});
  // A hopping chain of 70 sites: ||A - mu I||_1 = 2.
  std::vector<Complex> hops(70 * 70, Complex(0.0, 0.0));
  // Both directions of each of the 69 bonds are set. The diagonal stays zero, so mu = 0, and an
  // inner column holds two ones, which gives the norm of 2.
  for (std::size_t i = 0; i + 1 < 70; ++i) hops[i * 70 + i + 1] = hops[(i + 1) * 70 + i] = Complex(1.0, 0.0);
  const auto chain = dense(70, 70, hops);
  struct Controls {
    Complex c;
    std::uint64_t max_degree;
    std::uint64_t max_substeps;
  };
  struct Case {
    const char* what;
    std::shared_ptr<const Operator> op;
    Controls refused;
    // The refused budget when the count exceeds it, and 0 when the budget is unlimited and the
    // amount of work is the reason.
    std::uint64_t iterations;
    // Exact text from "the action" onwards; the general start with its iterations and residual is
    // cut off before comparing.
    std::string remedy;
    // Requests that follow the remedy and must be accepted. The list may be empty, as for c =
    // 1e300, and then only the refusal is checked.
    std::vector<Controls> answers;
  };
  const std::uint64_t all = UINT64_MAX;
  // At degree 40 the counts named are norm / 6 rounded up: 100 gives 17, 1000 gives 167 and 4300
  // gives 717. A budget of 10000 therefore reaches |c| = 60000 for sigma_x. Degree 1 needs about
  // 4.37e15 substeps per unit of norm, so 4000 stays below 2^64 (about 1.845e19) and 4300 passes
  // it, where the text changes to "about".
  const std::vector<Case> cases{
      {"a low degree, and a budget cheap at either degree", sigma_x, {{0, -100}, 20, 10}, 10,
       "the action of norm |c| * ||A - mu I||_1 = 100 needs 70 substeps at max_degree 20: raise max_degree (now "
       "20) to 40 and max_substeps (now 10) to at least 17, or raise max_substeps (now 10) to at least 70, or "
       "split the coefficient into shorter actions",
       {{{0, -100}, 40, 17}, {{0, -100}, 20, 70}}},
      {"degree 2 on 70 states", chain, {{0, -10}, 2, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 20 needs 775193799 substeps at max_degree 2: raise max_degree "
       "(now 2) to 40, where it needs 4 substeps, or split the coefficient into shorter actions",
       {{{0, -10}, 40, 10000}}},
      // Counts at degree 1 on either side of 2^64.
      {"degree 1 below 2^64", sigma_x, {{0, -1000}, 1, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 1000 needs 4366812227074235392 substeps at max_degree 1: raise "
       "max_degree (now 1) to 40, where it needs 167 substeps, or split the coefficient into shorter actions",
       {{{0, -1000}, 40, 10000}}},
      {"degree 1 just below 2^64", sigma_x, {{0, -4000}, 1, all}, 0,
       "the action of norm |c| * ||A - mu I||_1 = 4000 needs 17467248908296941568 substeps at max_degree 1, more "
       "work than can be finished: raise max_degree (now 1) to 40, where it needs 667 substeps, or split the "
       "coefficient into shorter actions",
       {{{0, -4000}, 40, all}}},
      {"degree 1 beyond 2^64", sigma_x, {{0, -4300}, 1, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 4300 needs about 18777292576419213312 substeps at "
       "max_degree 1: raise max_degree (now 1) to 40, where it needs 717 substeps, or split the coefficient into "
       "shorter actions",
       {{{0, -4300}, 40, 10000}}},
      // No degree helps: a coefficient that fits the budget (and seconds of
      // work when the budget is larger).
      {"c = -1e300i", sigma_x, {{0, -1e300}, 55, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 1e+300 needs about 1.6666666666666668e+299 substeps at "
       "max_degree 55: split the coefficient into actions of |c| at most 60000 (each then takes at most 10000 "
       "substeps)",
       {{{0, -60000}, 55, 10000}}},
      {"c = 1e300", sigma_x, {{1e300, 0}, 55, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 1e+300 needs about 1.6666666666666668e+299 substeps at "
       "max_degree 55: split the coefficient into actions of |c| at most 60000 (each then takes at most 10000 "
       "substeps)",
       {}},
      {"c = -1e300i within any budget", sigma_x, {{0, -1e300}, 55, all}, 0,
       "the action of norm |c| * ||A - mu I||_1 = 1e+300 needs about 1.6666666666666668e+299 substeps at "
       "max_degree 55, more work than can be finished: split the coefficient into actions of |c| at most "
       "1e+07 (each then takes at most 1677721 substeps)",
       {{{0, -1e7}, 55, 1677721}}},
      {"c = -1e300i at degree 1", sigma_x, {{0, -1e300}, 1, 10000}, 10000,
       "the action of norm |c| * ||A - mu I||_1 = 1e+300 needs more than 2^64 substeps at max_degree 1: raise "
       "max_degree (now 1) to 40 and split the coefficient into actions of |c| at most 60000 (each then takes "
       "at most 10000 substeps)",
       {{{0, -60000}, 40, 10000}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    try {
      ExpmActionPlan::make(*k.op, k.refused.max_degree, k.refused.max_substeps, k.refused.c, kUnitRoundoff);
      ADD_FAILURE() << "expected NotConverged";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
      EXPECT_EQ(e.iterations(), k.iterations);
      const std::string message = e.message();
      const std::size_t at = message.find("; the action");
      // Stops before npos + 2 wraps round to a small index. A failure here leaves the whole test,
      // so later cases do not run.
      ASSERT_NE(at, std::string::npos) << message;
      EXPECT_EQ(message.substr(at + 2), k.remedy);
    }
    for (const Controls& a : k.answers) {
      const ExpmActionPlan plan = ExpmActionPlan::make(*k.op, a.max_degree, a.max_substeps, a.c, kUnitRoundoff);
      EXPECT_LE(plan.substeps(), a.max_substeps);
      // Small enough to run here: the unitary keeps the norm.
      if (plan.substeps() * plan.degree() <= 100000) {
        // The bound counts products with the operator: 717 substeps of degree 40 make 28680 and
        // run, while 10000 of degree 40 make 400000 and are only planned.
        const std::vector<Complex> x = sample_vector(k.op->rows());
        const std::vector<Complex> y = plan.apply(*k.op, x);
        // The listed answers have a purely imaginary c and a Hermitian matrix, which is what makes
        // equal norms the right check. An answer with a real part in c would need another one.
        double in = 0.0, out = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
          in += std::norm(x[i]);
          out += std::norm(y[i]);
        }
        EXPECT_NEAR(std::sqrt(out), std::sqrt(in), 1e-8 * std::sqrt(in));
      }
    }
  }
}

}  // namespace
}  // namespace talvo
