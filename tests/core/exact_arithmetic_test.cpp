#include "core/exact_arithmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace talvo {
namespace {

using Quad = __float128;

// A double with a significand of `bits` random bits and an exponent in
// [-20, 20].
double random_value(std::mt19937_64& rng, int bits) {
  const std::uint64_t odd = (rng() >> (64 - bits)) | 1U | (std::uint64_t{1} << (bits - 1));
  const int exponent = static_cast<int>(rng() % 41) - 20;
  const double value = std::ldexp(static_cast<double>(odd), exponent - bits);
  return (rng() & 1U) != 0 ? -value : value;
}

// TwoSum's error is the exact rounding of the sum, and a product called
// exact equals the exact product, checked in 113-bit arithmetic (which holds
// the product of two doubles, and any double, exactly), over significands
// of every width.
TEST(ExactArithmetic, ErrorsAndExactnessAgreeWithWideArithmetic) {
  std::mt19937_64 rng(42);
  const int widths[] = {1, 2, 5, 20, 26, 27, 40, 53};
  int exact_seen = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const double a = random_value(rng, widths[rng() % 8]);
    const double b = random_value(rng, widths[rng() % 8]);
    double error = 0.0;
    const double s = two_sum(a, b, error);
    EXPECT_TRUE(static_cast<Quad>(a) + static_cast<Quad>(b) == static_cast<Quad>(s) + static_cast<Quad>(error));
    if (real_product_exact(a, b)) {
      ++exact_seen;
      EXPECT_TRUE(static_cast<Quad>(a) * static_cast<Quad>(b) == static_cast<Quad>(a * b)) << a << " * " << b;
    }
    const Complex x(a, random_value(rng, widths[rng() % 8]) * static_cast<double>(rng() % 2));
    const Complex y(b, random_value(rng, widths[rng() % 8]) * static_cast<double>(rng() % 2));
    if (product_exact(x, y)) {
      const Complex p = x * y;
      const Quad re = static_cast<Quad>(x.real()) * y.real() - static_cast<Quad>(x.imag()) * y.imag();
      const Quad im = static_cast<Quad>(x.real()) * y.imag() + static_cast<Quad>(x.imag()) * y.real();
      EXPECT_TRUE(re == static_cast<Quad>(p.real()) && im == static_cast<Quad>(p.imag())) << x << " * " << y;
    }
  }
  EXPECT_GT(exact_seen, 1000);
}

// The products the operator builds from: a coefficient times the powers of
// two of spin letters or small integers is exact, a decimal times 3 or a
// product that leaves the normal range is not; a rounded phase, square
// root or decimal is no short value.
TEST(ExactArithmetic, TypicalPartsAreClassified) {
  struct Case {
    double a, b;
    bool exact;
  };
  const Case cases[] = {{1e14, 0.5, true},    {1e16, 0.25, true}, {1e-7, 0.25, true}, {3.0, 1e14, true},
                        {0.1, 3.0, false},    {0.1, 0.1, false},  {0.0, 0.1, true},   {1e-300, 1e-300, false},
                        {1e300, 1e300, false}};
  for (const Case& c : cases) EXPECT_EQ(real_product_exact(c.a, c.b), c.exact) << c.a << " * " << c.b;
  EXPECT_TRUE(short_value(Complex(0.5, -3.0)));
  EXPECT_TRUE(short_value(Complex(1e16, 0.75)));
  EXPECT_FALSE(short_value(Complex(0.1, 0.0)));
  EXPECT_FALSE(short_value(Complex(1.0, 1e-7)));
  EXPECT_TRUE(short_value(Complex(0.0, 1.0)));
  EXPECT_FALSE(short_value(Complex(std::sqrt(2.0), 0.0)));
  EXPECT_FALSE(short_value(Complex(std::cos(2.0 * std::numbers::pi / 3.0), std::sin(2.0 * std::numbers::pi / 3.0))));
}

// Parts of few significant bits summed with their carried rounding give
// the exact sum, nothing lost, however large the parts that cancel: c - c
// + 1/4 is 1/4 in every order, from 1e14 to 1e300. A sum of parts of every
// width and of exponents far apart is within `lost` of the exact sum, taken
// in 113-bit arithmetic (which holds it: its bits span less than 100).
TEST(ExactArithmetic, CarriedSumsKeepWhatLiesBesideACancellation) {
  for (const double c : {1e14, 1e16, 0x1p98, 0x1p120, 1e200, 1e300}) {
    const Complex parts[] = {Complex(c, 0.0), Complex(-c, -c), Complex(0.25, c), Complex(0.0, -0.5)};
    const int orders[][4] = {{0, 1, 2, 3}, {2, 0, 3, 1}, {3, 2, 1, 0}, {0, 2, 1, 3}};
    for (const auto& order : orders) {
      CarriedSum sum;
      for (const int k : order) sum.add(parts[k]);
      EXPECT_EQ(sum.value(), Complex(0.25, -0.5)) << c;
      EXPECT_EQ(sum.lost, 0.0) << c;
    }
  }
  std::mt19937_64 rng(7);
  const int widths[] = {1, 5, 27, 53};
  for (int trial = 0; trial < 2000; ++trial) {
    CarriedSum sum;
    CarriedSum half;
    Quad exact = 0;
    for (int k = 0; k < 12; ++k) {
      const double part = random_value(rng, widths[rng() % 4]);
      exact += static_cast<Quad>(part);
      (k % 2 == 0 ? sum : half).add(Complex(part, 0.0));
    }
    sum.merge(half);
    const Quad kept = static_cast<Quad>(sum.sum.real()) + static_cast<Quad>(sum.error.real());
    const Quad off = kept > exact ? kept - exact : exact - kept;
    EXPECT_TRUE(off <= static_cast<Quad>(sum.lost) * (1 + 0x1p-40)) << static_cast<double>(off) << " " << sum.lost;
    if (sum.lost == 0.0) {
      EXPECT_TRUE(kept == exact);
    }
  }
}

// Sums whose parts cancel or reach past the double range: the exact total,
// in every order, where it fits; infinity where it does not; the mean at
// the parts' own scale.
TEST(ExactArithmetic, WideSumsTakeNoOrderAndOverflowOnlyPastTheRange) {
  const double top = 0x1.fffffffffffffp1023;
  struct Case {
    std::vector<double> parts;
    double total;
    double mean;
  };
  const std::vector<Case> cases = {
      {{1e308, 1e308, -1e308}, 1e308, 1e308 / 3},
      {{1e16, 1.0, -1e16}, 1.0, 1.0 / 3},
      {{1e308, -1e308, 1e-300}, 1e-300, 1e-300 / 3},
      {{top, top, -top, 0.5}, top, top / 4},
      {{1e308, 1e308}, INFINITY, 1e308},
      {{-top, -top, -top}, -INFINITY, -top},
      {{0x1p960, -0x1p960, 0x1p-1074}, 0x1p-1074, 0.0},
      {{1.5e308, 1.5e308, -1.5e308, -1.5e308, 3.0}, 3.0, 0.6},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> order(c.parts.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    do {
      WideSum sum;
      for (const std::size_t k : order) sum.add(Complex(c.parts[k], -c.parts[k]));
      EXPECT_EQ(sum.value(), Complex(c.total, -c.total)) << c.parts[0];
      EXPECT_EQ(sum.mean(static_cast<double>(c.parts.size())), Complex(c.mean, -c.mean)) << c.parts[0];
    } while (std::next_permutation(order.begin(), order.end()));
  }
  WideSum nan;
  nan.add(Complex(1.0, 0.0));
  nan.add(Complex(INFINITY, 0.0));
  nan.add(Complex(-INFINITY, 0.0));
  EXPECT_TRUE(std::isnan(nan.value().real()));
}

}  // namespace
}  // namespace talvo
