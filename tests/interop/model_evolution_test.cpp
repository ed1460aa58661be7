/*
 * Checks how tiny operator models evolve in time by comparing amplitudes with closed-form
 * solutions. Constant parameters go through evolve_batch, while coefficients that vary with time
 * are written by a callback that the solver calls. Results are indexed by output time, then batch
 * member, then vector entry. The last test pins which bad inputs are refused before the callback
 * runs at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "interop/packed_operator_model.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_error;

const Complex I(0.0, 1.0);

// Dimension and substep cap are the same for all callers, so cases differ only in output times,
// route and tolerance.
EvolutionOptions controls(std::vector<double> times, bool krylov, double tolerance) {
  EvolutionOptions options;
  options.times = std::move(times);
  options.dimension = 30;
  options.tolerance = tolerance;
  options.max_substeps = 100000;
  options.krylov = krylov;
  return options;
}

double norm(const std::vector<Complex>& v) {
  double s = 0.0;
  for (const Complex& z : v) s += std::norm(z);
  return std::sqrt(s);
}

// F = 0 and one component O.
PackedOperatorModel one_component(std::vector<Complex> o) {
  return PackedOperatorModel::parameterized({{"g", Operator::from_dense(2, 2, std::move(o)), {}}},
                                            MatrixFormat::Csr);
}

TEST(ModelEvolution, TaylorRouteTakesANonHermitianModelKrylovRefusesIt) {
  // H = g N with N = [[0, 1], [0, 0]]: exp(t H) (0, 1) = (g t, 1).
  const PackedOperatorModel model = one_component({0, 1, 0, 0});
  const OperatorParameters params = {{"g", Complex(2, 0)}};
  const std::vector<std::vector<Complex>> states = {{0, 1}};
  const StateBatchTrajectory out = model.evolve_batch(params, states, controls({0.5, 1.5}, false, 1e-12));
  ASSERT_EQ(out.states.size(), 2u);
  // N squared is zero, so the series ends at its linear term: with g = 2 the upper amplitude is 1
  // at t = 0.5 and 3 at t = 1.5, while the lower one stays 1.
  for (std::size_t i = 0; i < 2; ++i) {
    const double t = out.times[i];
    ASSERT_EQ(out.states[i].size(), 1u);
    EXPECT_LT(std::abs(out.states[i][0][0] - 2.0 * t), 1e-12);
    EXPECT_LT(std::abs(out.states[i][0][1] - 1.0), 1e-12);
  }
  expect_error([&] { model.evolve_batch(params, states, controls({1.0}, true, 1e-12)); },
               ErrorKind::NotHermitian);
  // The test precedes the solver's own checks: an empty batch is refused too.
  expect_error([&] { model.evolve_batch(params, {}, controls({1.0}, true, 1e-12)); },
               ErrorKind::NotHermitian);
}

TEST(ModelEvolution, KrylovRouteAgreesWithTheAnalyticRotation) {
  // H = g sigma_x with g = 0.7: exp(-i t H) (1, 0) = (cos g t, -i sin g t).
  const PackedOperatorModel model = one_component({0, 1, 1, 0});
  const StateBatchTrajectory out = model.evolve_batch(
      {{"g", Complex(0.7, 0)}}, std::vector<std::vector<Complex>>{{1, 0}}, controls({1.0, 2.0}, true, 1e-10));
  // At t = 1 the phase is 0.7, giving about (0.765, -0.644i). The allowed error of 1e-9 is ten
  // times the solver tolerance.
  for (std::size_t i = 0; i < 2; ++i) {
    const double phase = 0.7 * out.times[i];
    EXPECT_LT(std::abs(out.states[i][0][0] - std::cos(phase)), 1e-9);
    EXPECT_LT(std::abs(out.states[i][0][1] + I * std::sin(phase)), 1e-9);
  }
}

TEST(ModelEvolution, DrivenRotationFollowsTheIntegratedCoefficient) {
  // H(t) = cos(t) sigma_x commutes with itself at all times, so
  // psi(t) = exp(-i sin(t) sigma_x) psi(0); both basis states in one batch.
  const PackedOperatorModel model = one_component({0, 1, 1, 0});
  const double tolerance = 1e-8;
  const StateBatchTrajectory out = model.evolve_time_dependent_batch_scaled(
      std::vector<std::vector<Complex>>{{1, 0}, {0, 1}}, controls({1.0, 2.0, 3.0}, true, tolerance),
      [](double t, std::span<Complex> c) { c[0] = std::cos(t); }, 0.0, 1.0);
  ASSERT_EQ(out.times, (std::vector<double>{1.0, 2.0, 3.0}));
  // The angle is the integral of cos, not cos(t) times t: at t = 3 it is sin 3, about 0.141, where
  // the product would be about -2.97.
  for (std::size_t i = 0; i < 3; ++i) {
    const double s = std::sin(out.times[i]);
    const Complex c(std::cos(s), 0.0);
    const Complex d = -I * std::sin(s);
    ASSERT_EQ(out.states[i].size(), 2u);
    EXPECT_LT(std::abs(out.states[i][0][0] - c), tolerance);
    EXPECT_LT(std::abs(out.states[i][0][1] - d), tolerance);
    EXPECT_LT(std::abs(out.states[i][1][0] - d), tolerance);
    EXPECT_LT(std::abs(out.states[i][1][1] - c), tolerance);
  }
}

TEST(ModelEvolution, RealAndImaginaryTimeUnderAConstantDrive) {
  // O = diag(1, -1), c = 1, from (1, 1)/sqrt 2: real time to pi/2 gives
  // (-i, i)/sqrt 2; imaginary time damps the upper state, (e^-t, e^t)
  // normalised, which at t = 20 is (0, 1) to 1e-17.
  const PackedOperatorModel model = one_component({1, 0, 0, -1});
  const double r = 1.0 / std::sqrt(2.0);
  struct Case {
    Complex scale;
    double time;
    std::vector<Complex> expected;
  };
  // The scale multiplies H inside exp(-i t scale H), so 1 gives pure phases and -I turns the
  // factor into exp(-t H). At t = 20 the two amplitudes then have the ratio e^-40, about 4e-18.
  const Case cases[] = {{1.0, std::numbers::pi / 2, {-I * r, I * r}}, {-I, 20.0, {0, 1}}};
  for (const Case& k : cases) {
    // Imaginary time keeps the norm; real time conserves it by itself.
    const bool imaginary = k.scale.imag() != 0.0;
    EvolutionOptions options = controls({k.time}, true, 1e-9);
    options.keep_norm = imaginary;
    const StateBatchTrajectory out = model.evolve_time_dependent_batch_scaled(
        std::vector<std::vector<Complex>>{{r, r}}, options, [](double, std::span<Complex> c) { c[0] = 1.0; },
        0.0, k.scale);
    const std::vector<Complex>& psi = out.states[0][0];
    EXPECT_LT(std::abs(psi[0] - k.expected[0]), 1e-8) << k.scale;
    EXPECT_LT(std::abs(psi[1] - k.expected[1]), 1e-8) << k.scale;
    // A rescaled vector has unit length up to rounding, hence 1e-14; otherwise the norm is only as
    // good as the integration. Without rescaling, the imaginary-time vector would reach a length
    // of about 3.4e8.
    EXPECT_NEAR(norm(psi), 1.0, imaginary ? 1e-14 : 1e-9) << k.scale;
  }
}

TEST(ModelEvolution, DrivenEvolutionChecksBeforeCallingTheSource) {
  int calls = 0;
  const CoefficientSource source = [&calls](double, std::span<Complex> c) {
    ++calls;
    for (Complex& v : c) v = 1.0;
  };
  // This state has one entry, which fits the 1 x 1 model but not the 2 x 2 one below. The second
  // call must still complain about the scale, so that check has to come before any comparison of
  // lengths.
  const std::vector<std::vector<Complex>> states = {{1}};
  const PackedOperatorModel fixed_only = PackedOperatorModel::make(Operator::from_dense(1, 1, {1}));
  expect_error(
      [&] {
        fixed_only.evolve_time_dependent_batch_scaled(states, controls({1.0}, true, 1e-9), source, 0.0, 1.0);
      },
      ErrorKind::InvalidOptions,
      "invalid options: time-dependent evolution requires at least one operator component");
  expect_error(
      [&] {
        one_component({0, 1, 1, 0})
            .evolve_time_dependent_batch_scaled(states, controls({1.0}, true, 1e-9), source, 0.0,
                                                Complex(std::nan(""), 0));
      },
      ErrorKind::InvalidOptions, "invalid options: time-dependent operator scale must be finite");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace talvo
