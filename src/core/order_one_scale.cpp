/*
 * Rescales complex vectors and takes their norms without overflow or underflow on the way. The
 * vector functions view the entries as 2n plain doubles, so real and imaginary parts are treated
 * alike. Exponentials are split into a factor near 1 and a power of two, which ldexp applies last.
 */
#include "core/order_one_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>

namespace talvo {

int order_one_scaling_exponent(std::span<const Complex> values) noexcept {
  const double* p = reinterpret_cast<const double*>(values.data());
  double largest = 0.0;
  for (std::size_t i = 0; i < 2 * values.size(); ++i) largest = std::fmax(largest, std::fabs(p[i]));
  if (!std::isfinite(largest) || largest == 0.0) return 0;
  // 0.3 gives -2, since 0.3 x 2^2 = 1.2.
  return std::ilogb(largest);
}

double scaled_norm(std::span<const Complex> values) noexcept {
  const double* p = reinterpret_cast<const double*>(values.data());
  double largest = 0.0;
  for (std::size_t i = 0; i < 2 * values.size(); ++i) largest = std::fmax(largest, std::fabs(p[i]));
  if (largest == 0.0 || !std::isfinite(largest)) {
    // fmax drops NaN, so zeros or infinities mixed with NaN also get here; NaN wins over both.
    // Beside a finite nonzero part, NaN reaches the sum below.
    bool nan = false;
    for (std::size_t i = 0; i < 2 * values.size(); ++i) nan = nan || std::isnan(p[i]);
    return nan ? std::numeric_limits<double>::quiet_NaN() : largest;
  }
  // Parts 3 and 4 give e = 2: 0.75^2 + 1^2 = 1.5625, root 1.25, times 4 is 5.
  const int e = std::ilogb(largest);
  double sum = 0.0;
  for (std::size_t i = 0; i < 2 * values.size(); ++i) {
    const double x = std::ldexp(p[i], -e);
    sum += x * x;
  }
  return std::ldexp(std::sqrt(sum), e);
}

void scale_by_power_of_two(std::span<Complex> values, int exponent) noexcept {
  if (exponent == 0) return;
  double* p = reinterpret_cast<double*>(values.data());
  for (std::size_t i = 0; i < 2 * values.size(); ++i) p[i] = std::ldexp(p[i], exponent);
}

namespace {

struct ExponentSplit {
  double factor = 1.0;
  int power = 0;
};

// e^exponent = factor 2^power with factor in [2^-1/2, 2^1/2].
ExponentSplit split_exponential(double exponent) noexcept {
  // ln 2 in two pieces: the high one has enough trailing zero bits for k * kLn2Hi to be exact.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kLimit = 1 << 20;
  if (std::isnan(exponent)) return {exponent, 0};
  // The clamp keeps the cast to int defined even for an infinite exponent. Exponent 1 gives k = 1,
  // r = 0.307, factor 1.359.
  const double k = std::fmax(-kLimit, std::fmin(kLimit, std::nearbyint(exponent / 0.69314718055994530942)));
  const double r = (exponent - k * kLn2Hi) - k * kLn2Lo;
  return {std::exp(r), static_cast<int>(k)};
}

double apply_split(double value, ExponentSplit s) noexcept {
  // Two powers of two are kept back for a negative power, so that
  // value x factor cannot overflow on the way to a smaller result.
  if (s.power < 0) return std::ldexp(std::ldexp(value, -2) * s.factor, s.power + 2);
  return std::ldexp(value * s.factor, s.power);
}

}  // namespace

double times_exponential(double value, double exponent) noexcept {
  return apply_split(value, split_exponential(exponent));
}

void scale_by_exponential(std::span<Complex> values, double exponent, long power) noexcept {
  if (exponent == 0.0 && power == 0) return;
  ExponentSplit s = split_exponential(exponent);
  constexpr long kLimit = 1L << 21;
  // The powers are added before either is applied, so they can cancel: exponent -1000 splits to
  // power -1443, and power 1443 brings that to 0.
  s.power = static_cast<int>(std::max(-kLimit, std::min(kLimit, s.power + power)));
  double* p = reinterpret_cast<double*>(values.data());
  for (std::size_t i = 0; i < 2 * values.size(); ++i) p[i] = apply_split(p[i], s);
}

}  // namespace talvo
