#include "core/rounded_multiples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace talvo {
namespace {

constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A single IEEE multiplication or division is rounded once, subnormal
// results included: k x / 1 must be k * x and 1 x / n must be x / n, and
// j n x / n is j * x.
TEST(RoundedMultiples, AgreeWithSingleOperations) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-1074, 1000);
  std::uniform_int_distribution<std::uint64_t> count(1, std::uint64_t{1} << 53);
  for (int trial = 0; trial < 20000; ++trial) {
    const double x = std::ldexp(mantissa(random), exponent(random));
    const std::uint64_t n = trial % 3 == 0 ? count(random) : count(random) % 1000 + 1;
    const std::uint64_t k = count(random) % 100000;
    EXPECT_EQ(RoundedMultiples(x, 1).at(k), static_cast<double>(k) * x) << x << " " << k;
    EXPECT_EQ(RoundedMultiples(x, n).at(1), x / static_cast<double>(n)) << x << " " << n;
    if (n <= (std::uint64_t{1} << 20) && k <= (std::uint64_t{1} << 20)) {
      EXPECT_EQ(RoundedMultiples(x, n).at(k * n), static_cast<double>(k) * x) << x << " " << n << " " << k;
    }
  }
}

// Stepping gives what `at` gives, also past 2^64 units of the remainder.
TEST(RoundedMultiples, NextMatchesAt) {
  for (const auto& [x, n] :
       {std::pair{3.7, std::uint64_t{10}}, std::pair{2.2250738585072014e-308, std::uint64_t{1000}},
        std::pair{1e-320, std::uint64_t{7}}, std::pair{0.1, ~std::uint64_t{0}},
        std::pair{1e300, (std::uint64_t{1} << 63) + 5}}) {
    RoundedMultiples stepped(x, n);
    const RoundedMultiples direct(x, n);
    for (std::uint64_t k = 0; k < 5000; ++k)
      ASSERT_EQ(stepped.next(), direct.at(k)) << x << " " << n << " " << k;
  }
}

TEST(RoundedMultiples, TiesEvenUnderflowAndOverflow) {
  // Halves of the smallest subnormal go to the even neighbour.
  const RoundedMultiples halves(kTiny, 2);
  const double expected[] = {0.0, 0.0, kTiny, 2 * kTiny, 2 * kTiny, 2 * kTiny, 3 * kTiny, 4 * kTiny};
  for (std::uint64_t k = 0; k < 8; ++k) EXPECT_EQ(halves.at(k), expected[k]) << k;
  // Just above a half rounds up; below it, to 0.
  EXPECT_EQ(RoundedMultiples(3 * kTiny, 5).at(1), kTiny);  // 0.6
  EXPECT_EQ(RoundedMultiples(2 * kTiny, 5).at(1), 0.0);    // 0.4
  EXPECT_EQ(RoundedMultiples(kTiny, ~std::uint64_t{0}).at(1), 0.0);
  // The smallest normal double, reached from the subnormals by a carry.
  const double smallest_normal = std::numeric_limits<double>::min();
  EXPECT_EQ(RoundedMultiples(smallest_normal, 1000).at(1000), smallest_normal);
  EXPECT_EQ(RoundedMultiples(smallest_normal, 1000).at(999) < smallest_normal, true);
  // The top of the range: exact at the largest double, infinite past it.
  EXPECT_EQ(RoundedMultiples(kMaxDouble, 3).at(3), kMaxDouble);
  EXPECT_EQ(RoundedMultiples(kMaxDouble, 3).at(4), kInf);
  EXPECT_EQ(RoundedMultiples(kMaxDouble, 1).at(~std::uint64_t{0}), kInf);
  EXPECT_EQ(RoundedMultiples(0.0, 3).at(5), 0.0);
}

}  // namespace
}  // namespace talvo
