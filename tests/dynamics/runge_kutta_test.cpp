#include "dynamics/runge_kutta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "solve/krylov_kernels.hpp"
#include "test_support.hpp"

namespace talvo::solve {
namespace {

using talvo::testing::expect_error;

EvolutionOptions controls(std::vector<double> times, double tolerance, std::uint64_t max_substeps,
                          bool krylov = true) {
  EvolutionOptions o;
  o.times = std::move(times);
  o.dimension = 1;
  o.tolerance = tolerance;
  o.max_substeps = max_substeps;
  o.krylov = krylov;
  return o;
}

// A 2 x 2 generator f(t) sigma_x + g(t) sigma_z that records every time it
// is asked for; `poison_after` makes it answer NaN after that time.
struct Drive {
  std::function<double(double)> f;
  std::function<double(double)> g = [](double) { return 0.0; };
  Complex scale{1.0, 0.0};
  double poison_after = std::numeric_limits<double>::infinity();
  std::shared_ptr<std::vector<double>> calls = std::make_shared<std::vector<double>>();

  std::shared_ptr<const TimeOperator> op() const {
    Drive self = *this;
    auto action = std::make_shared<const TimeOperator::Action>(
        [self](double t, std::span<const Complex> x, std::span<Complex> y) {
          self.calls->push_back(t);
          const double a = self.f(t);
          const double b = self.g(t);
          y[0] = self.scale * (b * x[0] + a * x[1]);
          y[1] = self.scale * (a * x[0] - b * x[1]);
          if (t > self.poison_after) y[0] = std::nan("");
        });
    return std::make_shared<const TimeOperator>(2, 2, action);
  }
};

TEST(RungeKutta, CosineDriveMatchesTheClosedForm) {
  // H(t) = cos(t) sigma_x commutes with itself at all times, so
  // psi(t) = exp(-i sin(t) sigma_x) e_0 = (cos(sin t), -i sin(sin t)).
  const Drive drive{[](double t) { return std::cos(t); }};
  const std::vector<Complex> e0{{1, 0}, {0, 0}};
  const StateTrajectory out =
      evolve_time_dependent_from(drive.op(), e0, controls({0.5, 1.0, 3.0}, 1e-10, 10000), 0.0);
  ASSERT_EQ(out.states.size(), 3u);
  EXPECT_EQ(out.times, (std::vector<double>{0.5, 1.0, 3.0}));
  for (std::size_t k = 0; k < 3; ++k) {
    const double s = std::sin(out.times[k]);
    EXPECT_NEAR(std::abs(out.states[k][0] - Complex(std::cos(s), 0.0)), 0.0, 1e-9);
    EXPECT_NEAR(std::abs(out.states[k][1] - Complex(0.0, -std::sin(s))), 0.0, 1e-9);
  }
  // Each trial is twelve calls: the whole step, then the two halves.
  const std::vector<double> first(drive.calls->begin(), drive.calls->begin() + 12);
  const std::vector<double> expected{0, .05, .05, .1, 0, .025, .025, .05, .05, .075, .075, .1};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(first[i], expected[i]) << i;
  EXPECT_EQ(drive.calls->size() % 12, 0u);
}

TEST(RungeKutta, NormalisedImaginaryTimeKeepsTheNormAndFindsTheGroundState) {
  // Generator -i H with H = sigma_z + sigma_x: d psi / dt = -H psi.
  Drive drive{[](double) { return 1.0; }, [](double) { return 1.0; }, {0.0, -1.0}};
  const std::vector<Complex> start{{0.6, 0}, {0.8, 0}};
  EvolutionOptions normalised = controls({0.0, 0.5, 1.0, 20.0}, 1e-10, 10000);
  normalised.keep_norm = true;
  const StateTrajectory out = evolve_time_dependent_from(drive.op(), start, normalised, 0.0);
  EXPECT_EQ(out.states[0], start);
  for (const auto& state : out.states) EXPECT_NEAR(vector_norm(state), 1.0, 1e-14);
  // The ground state of sigma_z + sigma_x is (sin(pi/8), -cos(pi/8)) up to a sign.
  const double overlap =
      std::abs(out.states[3][0] * std::sin(M_PI / 8) - out.states[3][1] * std::cos(M_PI / 8));
  EXPECT_NEAR(overlap, 1.0, 1e-9);
  // Without the flag the generator -H itself drives the state, unscaled:
  // exp(-H) grows the component of the eigenvalue -sqrt(2).
  drive.scale = {-1.0, 0.0};
  const StateTrajectory raw =
      evolve_time_dependent_from(drive.op(), start, controls({1.0}, 1e-10, 10000, false), 0.0);
  EXPECT_NEAR(std::abs(raw.states[0][0] * std::sin(M_PI / 8) - raw.states[0][1] * std::cos(M_PI / 8)),
              std::exp(std::sqrt(2.0)) * std::abs(0.6 * std::sin(M_PI / 8) - 0.8 * std::cos(M_PI / 8)), 1e-8);
}

TEST(RungeKutta, NonFiniteEstimateFailsAtOnce) {
  Drive drive{[](double t) { return std::cos(t); }};
  drive.poison_after = 0.3;
  try {
    evolve_time_dependent_from(drive.op(), std::vector<Complex>{{1, 0}, {0, 0}},
                               controls({1.0}, 1e-10, 10000), 0.0);
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnsupportedBackend);
    EXPECT_STREQ(e.what(), "unsupported backend: time evolution to t = 1 produced non-finite values");
  }
  // The failing trial is the first to ask past 0.3, and nothing follows it.
  const std::vector<double>& calls = *drive.calls;
  ASSERT_EQ(calls.size() % 12, 0u);
  for (std::size_t i = 0; i + 12 < calls.size(); ++i) EXPECT_LE(calls[i], 0.3);
  EXPECT_GT(*std::max_element(calls.end() - 12, calls.end()), 0.3);
}

TEST(RungeKutta, BudgetsChecksAndBatches) {
  const Drive drive{[](double t) { return std::cos(t); }};
  const std::vector<Complex> e0{{1, 0}, {0, 0}};
  try {
    evolve_time_dependent_from(drive.op(), e0, controls({1.0}, 1e-10, 1), 0.0);
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), 1u);
    EXPECT_GT(e.residual(), 0.0);
    EXPECT_LT(e.residual(), 1.0);
  }
  expect_error([&] { evolve_time_dependent_from(drive.op(), e0, controls({1.0}, 0.0, 1), 0.0); },
               ErrorKind::InvalidOptions, "invalid options: evolution controls must be positive: tolerance is 0");
  for (const double t0 : {2.0, std::nan("")}) {
    expect_error([&] { evolve_time_dependent_from(drive.op(), e0, controls({1.0}, 1e-10, 10), t0); },
                 ErrorKind::InvalidOptions,
                 "invalid options: initial time must be finite and no later than the first output time");
  }
  const std::string mismatch = "dimension mismatch: time-dependent operator and initial state do not match";
  expect_error(
      [&] {
        evolve_time_dependent_from(drive.op(), std::vector<Complex>(3), controls({1.0}, 1e-10, 10), 0.0);
      },
      ErrorKind::DimensionMismatch, mismatch);
  expect_error([&] { evolve_time_dependent_from(nullptr, e0, controls({1.0}, 1e-10, 10), 0.0); },
               ErrorKind::InvalidOptions);

  // A zero state with the flag set stays zero; output times equal to the
  // start take no step.
  const StateTrajectory zero = evolve_time_dependent_from(drive.op(), std::vector<Complex>(2),
                                                          controls({-1.0, -1.0, 0.5}, 1e-10, 100), -1.0);
  for (const auto& state : zero.states) EXPECT_EQ(state, std::vector<Complex>(2));

  const std::shared_ptr<const TimeOperator> held = drive.op();
  const TimeOperator& op = *held;
  const std::vector<std::vector<Complex>> three{e0, {{0, 0}, {1, 0}}, {{0.6, 0}, {0, 0.8}}};
  const StateBatchTrajectory batch =
      evolve_time_dependent_batch_from(op, three, controls({0.0, 1.0}, 1e-10, 100), 0.0);
  ASSERT_EQ(batch.states.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(batch.states[k].size(), 3u);
    const StateTrajectory single =
        evolve_time_dependent_from(drive.op(), three[2], controls({0.0, 1.0}, 1e-10, 100), 0.0);
    // The batch steps under one control, so each column is as accurate as
    // alone, not bit for bit the same.
    ASSERT_EQ(batch.states[k][2].size(), single.states[k].size());
    for (std::size_t i = 0; i < single.states[k].size(); ++i)
      EXPECT_LT(std::abs(batch.states[k][2][i] - single.states[k][i]), 2e-10);
  }
  EXPECT_EQ(batch.states[0][1], three[1]);

  expect_error([&] { evolve_time_dependent_batch_from(op, {}, controls({}, 1e-10, 100), 0.0); },
               ErrorKind::InvalidOptions, "invalid options: a state batch must contain at least one column");
  const std::size_t before = drive.calls->size();
  const std::vector<std::vector<Complex>> second_wrong{e0, std::vector<Complex>(3)};
  expect_error([&] { evolve_time_dependent_batch_from(op, second_wrong, controls({1.0}, 1e-10, 100), 0.0); },
               ErrorKind::DimensionMismatch, mismatch);
  // Every column is judged before the drive is asked for anything.
  EXPECT_EQ(drive.calls->size(), before);
  const TimeOperator wide(2, 3,
                          std::make_shared<const TimeOperator::Action>(
                              [](double, std::span<const Complex>, std::span<Complex>) {}));
  expect_error(
      [&] {
        evolve_time_dependent_batch_from(wide, std::vector<std::vector<Complex>>{e0},
                                         controls({1.0}, 1e-10, 100), 0.0);
      },
      ErrorKind::DimensionMismatch, mismatch);

  const std::vector<std::vector<Complex>> columns(std::size_t{1} << 20,
                                                  std::vector<Complex>{{1.0, 0.0}, {0.0, 0.0}});
  expect_error(
      [&] {
        evolve_time_dependent_batch_from(
            op, columns, controls(std::vector<double>(std::size_t{1} << 20, 0.0), 1e-10, 1), 0.0);
      },
      ErrorKind::InvalidOptions,
      "invalid options: a trajectory of 1099511627776 states of length 2 cannot be held");
}

// The rounding floor of a real-time path is judged from the generator's
// scale at the start, before any step: sigma_x to t = 1e7 at 1e-6 (a floor
// of about 0.5, which no budget of steps beats) is refused after one call of
// the generator, naming the path the tolerance allows; that path answers
// within the tolerance. Normalised imaginary time is not judged so, and a
// path whose floor is met runs as before.
TEST(RungeKutta, RealTimeFloorIsJudgedBeforeAnyStep) {
  const Drive drive{[](double) { return 1.0; }};
  const std::vector<Complex> e0{{1, 0}, {0, 0}};
  try {
    evolve_time_dependent_from(drive.op(), e0, controls({1e7}, 1e-6, 1000000000000000000u), 0.0);
    ADD_FAILURE();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotConverged);
    EXPECT_EQ(e.iterations(), 0u);
    EXPECT_EQ(e.residual(), 1e7);
    EXPECT_TRUE(std::string(e.what()).ends_with(
        "as much as the state itself over the path; shorten the times to a path of length 7000 or less"))
        << e.what();
  }
  EXPECT_EQ(drive.calls->size(), 1u);
  const StateTrajectory shorter =
      evolve_time_dependent_from(drive.op(), e0, controls({7000.0}, 1e-6, 1000000000000000000u), 0.0);
  EXPECT_LT(std::abs(shorter.states[0][0] - std::cos(7000.0)), 1e-6);
  EXPECT_LT(std::abs(shorter.states[0][1] - Complex(0.0, -std::sin(7000.0))), 1e-6);
  EvolutionOptions imaginary = controls({1e3}, 1e-10, 1000000000000000000u);
  imaginary.keep_norm = true;
  Drive relaxing = drive;
  relaxing.scale = Complex(0.0, -1.0);
  relaxing.calls = std::make_shared<std::vector<double>>();
  const StateTrajectory relaxed = evolve_time_dependent_from(relaxing.op(), e0, imaginary, 0.0);
  EXPECT_LT(std::abs(std::abs(relaxed.states[0][0]) - std::sqrt(0.5)), 1e-8);
}

TEST(RungeKutta, SingleStepsFollowTheStageRule) {
  // For H = (a) constant and no factor -i, one step gives the degree-4 Taylor
  // polynomial of exp(h a).
  const auto constant = std::make_shared<const TimeOperator>(
      1, 1,
      std::make_shared<const TimeOperator::Action>(
          [](double, std::span<const Complex> x, std::span<Complex> y) { y[0] = 2.0 * x[0]; }));
  const double h = 0.1;
  const double z = 2.0 * h;
  const std::vector<Complex> one{{1.0, 0.0}};
  EXPECT_NEAR(rk4_step(*constant, 0.0, one, h, false)[0].real(),
              1 + z + z * z / 2 + z * z * z / 6 + z * z * z * z / 24, 1e-15);
  // With the flag the derivative is -i H x.
  EXPECT_EQ(time_derivative(*constant, 0.0, one, true)[0], Complex(0.0, -2.0));
  expect_error([&] { time_derivative(*constant, std::nan(""), one, true); }, ErrorKind::InvalidOptions);
}

}  // namespace
}  // namespace talvo::solve
