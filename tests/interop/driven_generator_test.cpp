/*
 * Checks a generator that applies scale * (F + c(t) O) to a vector, where a host callback supplies
 * c(t) at each application. The small model and the recording callback are shared by the tests,
 * which compare results with the formula written out by hand. They also pin the order of checks:
 * scale, model and time are refused before the callback is asked, and its coefficients are
 * examined after it returns.
 */
#include "interop/driven_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

// F = diag(1, 2), one component O = sigma_x.
PackedOperatorModel driven_model() {
  // F is diagonal and O purely off-diagonal, so F x and c O x stay easy to tell apart: y[0] is
  // scale * (x[0] + c x[1]).
  return PackedOperatorModel::with_components(Operator::from_dense(2, 2, {1, 0, 0, 2}),
                                              {{"h", Operator::from_dense(2, 2, {0, 1, 1, 0}), {}}});
}

// Record kept by the test while the callback runs. saw_nan_prefill starts true and can only turn
// false, so it proves something only after at least one call.
struct SourceState {
  bool write_imaginary = true;
  int calls = 0;
  bool saw_nan_prefill = true;
};

// c(t) = cos(t) + i t.
CoefficientSource test_source(SourceState& state) {
  // The callback holds a reference to the record, so the record must outlive every generator or
  // operator made from it.
  return [&state](double t, std::span<Complex> c) {
    ++state.calls;
    for (const Complex& v : c)
      state.saw_nan_prefill = state.saw_nan_prefill && std::isnan(v.real()) && std::isnan(v.imag());
    // With write_imaginary off, the imaginary part keeps the value it was handed. That is NaN,
    // which is how a forgotten write becomes detectable.
    c[0] = Complex(std::cos(t), state.write_imaginary ? t : c[0].imag());
  };
}

TEST(DrivenGenerator, AppliesTheScaledGeneratorWithHostCoefficients) {
  SourceState host;
  const Complex scale(0, -1);
  const DrivenGenerator generator = DrivenGenerator::make(driven_model(), test_source(host), scale);
  EXPECT_EQ(generator.shape(), (Shape{2, 2}));
  const std::vector<Complex> x = {Complex(1, 0.5), Complex(-2, 1)};
  std::vector<Complex> y(2);
  const double t = 0.75;
  generator(t, x, y);
  const Complex c(std::cos(t), t);
  EXPECT_LT(std::abs(y[0] - scale * (x[0] + c * x[1])), 1e-15);
  EXPECT_LT(std::abs(y[1] - scale * (2.0 * x[1] + c * x[0])), 1e-15);
  // One application asks the host for coefficients exactly once.
  EXPECT_EQ(host.calls, 1);
  EXPECT_TRUE(host.saw_nan_prefill);
}

TEST(DrivenGenerator, TimeOperatorOfTheModel) {
  SourceState host;
  const TimeOperator op = driven_model().time_operator_scaled(test_source(host), Complex(2, 0));
  EXPECT_EQ(op.shape(), (Shape{2, 2}));
  std::vector<Complex> y(2);
  op.apply_at(0.0, std::vector<Complex>{1, 0}, y);
  // At t = 0 the coefficient is 1, so (1, 0) gives F x = (1, 0) and O x = (0, 1), and doubling the
  // sum gives exactly (2, 2).
  EXPECT_EQ(y, (std::vector<Complex>{2, 2}));
  expect_error(
      [&] {
        op.apply_at(std::nan(""), std::vector<Complex>{1, 0}, y);
      },
      ErrorKind::InvalidOptions, "invalid options: time-dependent operator time must be finite");
  // Still the single call from the valid application: the NaN time was refused before the callback
  // ran.
  EXPECT_EQ(host.calls, 1);
  expect_error(
      [&] {
        PackedOperatorModel::make(Operator::from_dense(1, 1, {1}))
            .time_operator_scaled(test_source(host), 1.0);
      },
      ErrorKind::InvalidOptions,
      "invalid options: time-dependent evolution requires at least one operator component");
}

TEST(DrivenGenerator, RefusesBadScalesModelsAndCoefficients) {
  SourceState host;
  const CoefficientSource source = test_source(host);
  const double nan = std::nan("");
  expect_error(
      [&] { DrivenGenerator::make(PackedOperatorModel::make(Operator::from_dense(1, 1, {1})), source, 1.0); },
      ErrorKind::InvalidOptions,
      "invalid options: time-dependent evolution requires at least one operator component");
  expect_error([&] { DrivenGenerator::make(driven_model(), source, Complex(1, nan)); },
               ErrorKind::InvalidOptions, "invalid options: time-dependent operator scale must be finite");
  // This model does have a component, so it passes the component check and reaches the one for
  // zero dimensions.
  const PackedOperatorModel empty = PackedOperatorModel::parameterized(
      {{"h", Operator::from_triplets(0, 0, {}, MatrixFormat::Csr), {}}}, MatrixFormat::Csr);
  expect_error([&] { DrivenGenerator::make(empty, source, 1.0); }, ErrorKind::DimensionMismatch,
               "dimension mismatch: time-dependent operator dimensions must be positive");
  EXPECT_EQ(host.calls, 0);

  const DrivenGenerator generator = DrivenGenerator::make(driven_model(), source, 1.0);
  std::vector<Complex> y(2);
  // Takes effect in the generator already built, since its callback reads the record by reference.
  host.write_imaginary = false;
  expect_error(
      [&] {
        generator(0.5, std::vector<Complex>{1, 0}, y);
      },
      ErrorKind::InvalidOptions,
      "invalid options: time-dependent coefficient callback did not return 1 finite values");
  EXPECT_TRUE(host.saw_nan_prefill);
}

}  // namespace
}  // namespace talvo
