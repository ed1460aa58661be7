#pragma once

// Error-free pieces of floating-point arithmetic: the rounding error of a
// sum (TwoSum), and cheap tests of whether a product was formed without
// rounding. A sum of parts that are exact products, accumulated with its
// errors, tells an exact cancellation (1e14 - 1e14 + 0.25) from a rounding
// residue (phases that cancel only up to their own rounding).

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/complex.hpp"

namespace talvo {

// s = a + b rounded, and the exact error: a + b == s + error (Knuth's
// TwoSum, six additions, no branch). Exact for finite a and b whose sum does
// not overflow.
[[gnu::always_inline]] inline double two_sum(double a, double b, double& error) noexcept {
  const double s = a + b;
  const double bb = s - a;
  error = (a - (s - bb)) + (b - bb);
  return s;
}

// A sum of complex parts kept exact while it can be: the rounded sum, the
// rounding of each addition carried beside it (`error`, a cascaded
// compensated sum) and the size of what adding a rounding there rounded
// away in turn (`lost`). sum + error differs from the exact sum of the parts
// by at most `lost` (up to the rounding of that bound). It is 0 as long as
// the carried roundings add up exactly, as they do for parts of a few
// significant bits (1e16, -1e16 and 0.25; 2^100, -2^100 and 1) at any
// size: such a sum is exact, and a cancellation among its parts leaves
// exactly what lies beside it.
struct CarriedSum {
  Complex sum{};
  Complex error{};
  double lost = 0.0;

  [[gnu::always_inline]] void add(Complex part) noexcept {
    double er = 0.0, ei = 0.0;
    const double re = two_sum(sum.real(), part.real(), er);
    const double im = two_sum(sum.imag(), part.imag(), ei);
    sum = Complex(re, im);
    carry(Complex(er, ei));
  }
  // Adds another sum's parts: its sum, its carried rounding and what it lost.
  [[gnu::always_inline]] void merge(const CarriedSum& other) noexcept {
    add(other.sum);
    carry(other.error);
    lost += other.lost;
  }
  // sum + error rounded once: the exact sum of the parts rounded to nearest
  // when nothing was lost (0 only when that is 0).
  [[gnu::always_inline]] Complex value() const noexcept { return sum + error; }

 private:
  [[gnu::always_inline]] void carry(Complex rounding) noexcept {
    double fr = 0.0, fi = 0.0;
    const double re = two_sum(error.real(), rounding.real(), fr);
    const double im = two_sum(error.imag(), rounding.imag(), fi);
    error = Complex(re, im);
    lost += std::fabs(fr) + std::fabs(fi);
  }
};

// A sum of complex parts that neither overflows on the way to a total that
// fits nor depends on the order of its parts beyond the rounding of the
// total: each part's real and imaginary pieces of modulus at least 2^960
// are summed apart times 2^-200 (exact), the rest as they are, both as
// CarriedSums, and the two are joined once at the end. So 1e308 + 1e308 -
// 1e308 is 1e308 and 1e16 + 1 - 1e16 is 1, in any order; a total beyond the
// double range is infinite and a NaN part gives NaN.
class WideSum {
 public:
  void add(Complex part) noexcept {
    const double re = part.real(), im = part.imag();
    if (!std::isfinite(re) || !std::isfinite(im)) {
      unfinite_ += part;
      any_unfinite_ = true;
      return;
    }
    const bool large_re = std::fabs(re) >= kLarge, large_im = std::fabs(im) >= kLarge;
    if (large_re || large_im)
      large_.add(Complex(large_re ? std::ldexp(re, -kShift) : 0.0, large_im ? std::ldexp(im, -kShift) : 0.0));
    if (!large_re || !large_im) small_.add(Complex(large_re ? 0.0 : re, large_im ? 0.0 : im));
  }
  // The total, rounded about once.
  Complex value() const noexcept { return mean(1.0); }
  // The total divided by count (positive), formed at the parts' own scale:
  // finite wherever the parts are, 1e308 for the mean of 1e308 and 1e308.
  Complex mean(double count) const noexcept {
    if (any_unfinite_) return unfinite_ / count;
    return Complex(join(large_.sum.real(), large_.error.real(), small_.sum.real(), small_.error.real(), count),
                   join(large_.sum.imag(), large_.error.imag(), small_.sum.imag(), small_.error.imag(), count));
  }

 private:
  static constexpr double kLarge = 0x1p960;
  static constexpr int kShift = 200;

  // (hi + lo) / count with the remainder of the first division carried.
  static double divided(double hi, double lo, double count) noexcept {
    if (count == 1.0) return hi + lo;
    const double q = hi / count;
    return q + (std::fma(-q, count, hi) + lo) / count;
  }

  static double join(double large, double large_error, double small, double small_error, double count) noexcept {
    if (large == 0.0 && large_error == 0.0) return divided(small, small_error, count);
    // Where large parts remain, the small ones matter only down to 2^-1074
    // of the large ones' units: scaling them by 2^-200 loses nothing seen.
    double error = 0.0;
    const double s = two_sum(large, std::ldexp(small, -kShift), error);
    return std::ldexp(divided(s, large_error + std::ldexp(small_error, -kShift) + error, count), kShift);
  }

  CarriedSum large_;
  CarriedSum small_;
  Complex unfinite_{};
  bool any_unfinite_ = false;
};

// The bits of x's significand from its leading one to its last one: 0 for a
// zero, 1 for a power of two, up to 53; 64 (more than any exact product
// takes) for a subnormal or non-finite x.
[[gnu::always_inline]] inline int significant_bits(double x) noexcept {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x) & 0x7fff'ffff'ffff'ffffULL;
  if (b == 0) return 0;
  const std::uint64_t exponent = b >> 52;
  if (exponent == 0 || exponent == 0x7ff) return 64;
  return 53 - std::countr_zero(b | (std::uint64_t{1} << 52));
}

// Whether the rounded product a * b equals the exact one: sufficient, not
// necessary (a product that happens to fit may be called inexact). Either
// factor zero, or the significands fit together in 53 bits (or one is a
// power of two) and the product stays in the normal range.
[[gnu::always_inline]] inline bool real_product_exact(double a, double b) noexcept {
  const int p = significant_bits(a);
  const int q = significant_bits(b);
  if (p == 0 || q == 0) return true;
  if (p + q > 53 && p != 1 && q != 1) return false;
  const double m = std::fabs(a * b);
  return m >= DBL_MIN && m <= DBL_MAX;
}

// Whether both parts of z have at most 40 significant bits: a value taken
// as exact (an integer below 2^40, a power of two, a sign or i, a
// coefficient such as 1e16 or 0.75), as opposed to a rounded one (a phase,
// the square root of 2, a coefficient such as 0.1 or 1e-7, the rounding of
// a decimal), which takes all 53 bits but for one in about 8000. Sums of
// rounded values that cancel to their rounding (0.1 + 0.2 - 0.3) are
// rounding residue; sums of exact values are what they are.
[[gnu::always_inline]] inline bool short_value(Complex z) noexcept {
  return significant_bits(z.real()) <= 40 && significant_bits(z.imag()) <= 40;
}

// How far x may lie from the number it was written as: half an ulp where
// x may be a rounded decimal (more than 40 significant bits, see
// short_value), 0 where it is taken as exact.
[[gnu::always_inline]] inline double decimal_rounding(double x) noexcept {
  const int bits = significant_bits(x);
  if (bits <= 40) return 0.0;
  // A subnormal's half ulp is not a double: its whole ulp bounds the
  // rounding instead. A non-finite x is refused elsewhere.
  if (bits > 53) return std::fabs(x) < DBL_MIN ? 0x1p-1074 : 0.0;
  return std::ldexp(1.0, std::ilogb(x) - 53);
}

// Whether x + y rounds to nothing: a zero part, or the Fast2Sum error of the
// larger first vanishes.
[[gnu::always_inline]] inline bool sum_exact(double x, double y) noexcept {
  if (x == 0.0 || y == 0.0) return true;
  if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
  return (x + y) - x == y;
}

// Whether the complex product a * b (re = ar br - ai bi, im = ar bi + ai br)
// is formed without rounding, as real_product_exact judges its parts. A
// real or purely imaginary factor, the common case, costs a few integer
// operations.
[[gnu::always_inline]] inline bool product_exact(Complex a, Complex b) noexcept {
  const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  if (!real_product_exact(ar, br) || !real_product_exact(ai, bi) || !real_product_exact(ar, bi) ||
      !real_product_exact(ai, br))
    return false;
  return sum_exact(ar * br, -(ai * bi)) && sum_exact(ar * bi, ai * br);
}

// The exact sum of finite `values`, rounded once to nearest (ties to even):
// Shewchuk's partials, each addition split into its rounded sum and its
// exact error, kept in `partials` (working room) as non-overlapping doubles
// of increasing size. Values past 2^960 in size are summed at 2^-64 of
// their size and scaled back, so that no partial sum overflows where the
// exact one fits (parts below 2^-958 then lose the bits that a subnormal
// cannot hold); a sum past the largest double is infinite.
inline double exact_sum(std::span<const double> values, std::vector<double>& partials) {
  double largest = 0.0;
  for (const double x : values) largest = std::max(largest, std::fabs(x));
  const bool scaled = largest > 0x1p960;
  partials.clear();
  for (double x : values) {
    if (scaled) x = std::ldexp(x, -64);
    std::size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double high = x + y;
      const double low = y - (high - x);
      if (low != 0.0) partials[kept++] = low;
      x = high;
    }
    partials.resize(kept);
    partials.push_back(x);
  }
  // The partials from the largest down, until one is rounded away; a tie
  // that the partials below it break is rounded their way.
  double high = 0.0;
  std::size_t n = partials.size();
  if (n > 0) {
    high = partials[--n];
    double low = 0.0;
    while (n > 0) {
      const double x = high;
      const double y = partials[--n];
      high = x + y;
      low = y - (high - x);
      if (low != 0.0) break;
    }
    if (n > 0 && ((low < 0.0 && partials[n - 1] < 0.0) || (low > 0.0 && partials[n - 1] > 0.0))) {
      const double twice = low * 2.0;
      const double x = high + twice;
      if (twice == x - high) high = x;
    }
  }
  return scaled ? std::ldexp(high, 64) : high;
}

// The size (|re| + |im|) of rounded parts with exact negations among them
// paired off, the real and imaginary parts apart: a value met n times and
// its negation m times weighs |n - m| times its size, so that 1e300 and
// -1e300 carry no rounding between them, in whatever order they come, while
// 1000.1 + 2000.2 - 3000.3 keeps the size of all three. Orders nothing in
// `parts`; `scratch` is working room.
inline double paired_size(std::span<const Complex> parts, std::vector<double>& scratch) {
  double size = 0.0;
  for (const bool imaginary : {false, true}) {
    scratch.clear();
    for (const Complex& part : parts) {
      const double x = imaginary ? part.imag() : part.real();
      if (x != 0.0) scratch.push_back(x);
    }
    // By size, negative before positive within one size.
    std::sort(scratch.begin(), scratch.end(), [](double a, double b) {
      const double fa = std::fabs(a), fb = std::fabs(b);
      return fa < fb || (fa == fb && a < b);
    });
    for (std::size_t k = 0; k < scratch.size();) {
      const double magnitude = std::fabs(scratch[k]);
      long long net = 0;
      for (; k < scratch.size() && std::fabs(scratch[k]) == magnitude; ++k) net += scratch[k] > 0.0 ? 1 : -1;
      size += static_cast<double>(net < 0 ? -net : net) * magnitude;
    }
  }
  return size;
}

}  // namespace talvo
