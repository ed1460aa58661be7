#include "measure/weight_entropy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace talvo {
namespace {

// k equal weights have entropy ln k at every order, with or without entries
// at the rounding floor beside them, and at any overall scale.
TEST(WeightEntropy, EqualWeightsAtEveryOrderAndScale) {
  for (const std::size_t k : {1, 2, 5}) {
    for (const double scale : {1e-300, 1.0, 1e300}) {
      std::vector<double> w(k, scale);
      w.push_back(0.0);
      w.push_back(scale * 1e-17);  // rounding of a zero eigenvalue
      w.push_back(-scale * 1e-17);
      const double want = std::log(static_cast<double>(k));
      EXPECT_NEAR(measure::von_neumann_entropy(w), want, 1e-15) << k << " " << scale;
      for (const double alpha : {0.0, 1e-3, 0.1, 0.5, 1.0 - 1e-9, 1.0 + 1e-9, 2.0, 1e4, 1e300}) {
        const auto s = measure::renyi_entropy(w, alpha);
        ASSERT_TRUE(s.has_value());
        EXPECT_NEAR(*s, want, 1e-14) << k << " " << scale << " " << alpha;
      }
    }
  }
}

// Against the closed forms of (0.1, 0.2, 0.3, 0.4): order 2 is -ln sum p^2,
// large orders tend to -ln p_max (the moment itself underflows at 1000),
// orders near 1 approach the Shannon entropy linearly with slope
// -Var(ln p)/2, from both sides.
TEST(WeightEntropy, ClosedForms) {
  const std::vector<double> p{0.1, 0.2, 0.3, 0.4};
  double shannon = 0.0;
  double mean_log = 0.0;
  double mean_log2 = 0.0;
  for (const double x : p) {
    shannon -= x * std::log(x);
    mean_log += x * std::log(x);
    mean_log2 += x * std::log(x) * std::log(x);
  }
  const double half_variance = (mean_log2 - mean_log * mean_log) / 2.0;
  EXPECT_NEAR(measure::von_neumann_entropy(p), shannon, 1e-15);
  EXPECT_NEAR(*measure::renyi_entropy(p, 2.0), -std::log(0.3), 1e-15);
  EXPECT_NEAR(*measure::renyi_entropy(p, 1000.0), 0.917208, 1e-6);
  EXPECT_NEAR(*measure::renyi_entropy(p, 1000.0),
              (1000.0 * std::log(0.4) + std::log(1.0 + std::pow(0.75, 1000.0))) / -999.0, 1e-15);
  EXPECT_NEAR(*measure::renyi_entropy(p, 1e300), -std::log(0.4), 1e-15);
  for (const double delta : {1e-15, 1e-12, 1e-9, -1e-9, -1e-12}) {
    EXPECT_NEAR(*measure::renyi_entropy(p, 1.0 + delta), shannon - delta * half_variance,
                1e-15 + 1e-3 * std::abs(delta))
        << delta;
  }
}

// The floor is n 2^-52 times the largest weight; nothing kept, no Renyi
// entropy; a non-finite weight gives NaN.
TEST(WeightEntropy, FloorAndDegenerateLists) {
  const std::vector<double> w{1.0, 3.0 * 0x1p-52, 3.5 * 0x1p-52};
  EXPECT_EQ(measure::entropy_weight_floor(w), 3.0 * 0x1p-52);
  const double q = 3.5 * 0x1p-52 / (1.0 + 3.5 * 0x1p-52);
  EXPECT_NEAR(*measure::renyi_entropy(w, 0.0), std::log(2.0), 1e-15);
  EXPECT_NEAR(measure::von_neumann_entropy(w), -q * std::log(q) - (1 - q) * std::log1p(-q), 1e-15);
  EXPECT_EQ(measure::von_neumann_entropy(std::vector<double>{0.0, -1.0}), 0.0);
  EXPECT_FALSE(measure::renyi_entropy(std::vector<double>{0.0, -1.0}, 2.0).has_value());
  EXPECT_FALSE(measure::renyi_entropy(std::vector<double>{}, 0.5).has_value());
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(measure::von_neumann_entropy(std::vector<double>{1.0, inf})));
  EXPECT_TRUE(std::isnan(*measure::renyi_entropy(std::vector<double>{1.0, inf}, 2.0)));
}

}  // namespace
}  // namespace talvo
