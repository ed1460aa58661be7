/*
 * Tests the mean ratio of neighbouring level spacings, where two adjacent spacings contribute the
 * smaller over the larger. Short hand-worked lists fix the values and the rejected inputs,
 * rescaled spectra check that a huge range does not change the result, and two random ensembles
 * are compared with their known averages. Accepted spectra must already ascend, so the tests sort
 * the levels, accumulate positive gaps or take eigenvalues in order. Fixed seeds keep the
 * statistical tolerances repeatable.
 */
#include "measure/level_statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "backend/gram_eigenvalues.hpp"
#include "measure/measure_fixtures.hpp"

namespace talvo {
namespace {

using testing::expect_invalid;

TEST(LevelStatistics, SmallSpectra) {
  // Spacings 1 and 2 give the ratio 1/2; the next list has spacings 1, 1, 2, hence ratios 1 and
  // 1/2.
  EXPECT_EQ(measure::mean_level_spacing(std::vector<double>{0, 1, 3}), 0.5);
  EXPECT_EQ(measure::mean_level_spacing(std::vector<double>{0, 1, 2, 4}), 0.75);
  // A repeated level passes the order check, but spacings 0 and 1 yield NaN, not a ratio of 0.
  EXPECT_TRUE(std::isnan(measure::mean_level_spacing(std::vector<double>{0, 0, 1})));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::vector<double>& levels : {std::vector<double>{0, 1}, std::vector<double>{0, nan, 1}}) {
    expect_invalid([&] { measure::mean_level_spacing(levels); },
                   "level-spacing statistics require at least three finite values");
  }
  expect_invalid(
      [] {
        measure::mean_level_spacing(std::vector<double>{0, 2, 1});
      },
      "level spectrum must be sorted in ascending order");
}

// The ratios do not depend on the spectrum's scale, up to spectra whose
// spacings exceed the largest double.
TEST(LevelStatistics, ScaleInvariance) {
  // The first spacing, 3e308, overflows to infinity when subtracted directly, which would turn the
  // ratio 0.1/3 into 0.
  const std::vector<double> wide{-1.5e308, 1.5e308, 1.6e308, 1.7e308};
  std::vector<double> unit(wide);
  for (double& e : unit) e *= 1e-308;
  EXPECT_NEAR(measure::mean_level_spacing(unit), (0.1 / 3.0 + 1.0) / 2.0, 1e-13);
  EXPECT_NEAR(measure::mean_level_spacing(wide), measure::mean_level_spacing(unit), 1e-13);

  std::mt19937_64 random(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> levels(50);
  for (double& e : levels) e = normal(random);
  std::sort(levels.begin(), levels.end());
  const double at_one = measure::mean_level_spacing(levels);
  double largest = 0.0;
  for (const double e : levels) largest = std::max(largest, std::abs(e));
  for (const double scale :
       {std::numeric_limits<double>::max() / largest, 1e308 / largest, 0x1p1000, 1e-300}) {
    std::vector<double> scaled(levels);
    for (double& e : scaled) e *= scale;
    EXPECT_NEAR(measure::mean_level_spacing(scaled), at_one, 1e-12) << scale;
  }
}

// Uncorrelated levels: <r> = 2 ln 2 - 1.
TEST(LevelStatistics, PoissonLevels) {
  std::mt19937_64 random(12345);
  std::exponential_distribution<double> gap(1.0);
  std::vector<double> levels(100'000);
  double level = 0.0;
  for (double& e : levels) e = (level += gap(random));
  // One ratio scatters by about 0.28, so the mean of 100,000 is uncertain by roughly 0.001.
  EXPECT_NEAR(measure::mean_level_spacing(levels), 2.0 * std::log(2.0) - 1.0, 0.003);
  EXPECT_NEAR(2.0 * std::log(2.0) - 1.0, 0.3862943611198906, 1e-15);
}

// Real symmetric Gaussian matrices: <r> = 0.5307 in the bulk.
TEST(LevelStatistics, GaussianOrthogonalEnsemble) {
  constexpr std::size_t n = 1000;
  std::mt19937_64 random(2024);
  std::normal_distribution<double> normal(0.0, 1.0);
  double sum = 0.0;
  for (int sample = 0; sample < 8; ++sample) {
    std::vector<double> matrix(n * n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c <= r; ++c) {
        // The diagonal needs twice the off-diagonal variance for the ensemble to be invariant
        // under rotations.
        const double value = r == c ? std::sqrt(2.0) * normal(random) : normal(random);
        matrix[r * n + c] = matrix[c * n + r] = value;
      }
    }
    const std::vector<double> levels = backend::symmetric_eigenvalues(matrix, n);
    // Keeps levels 250 to 749, because the spectrum's edges do not follow the bulk value.
    sum += measure::mean_level_spacing(std::span(levels).subspan(n / 4, n / 2));
  }
  EXPECT_NEAR(sum / 8.0, 0.5307, 0.02);
}

}  // namespace
}  // namespace talvo
