#include "core/rounded_multiples.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace talvo {

namespace {

int bit_width(unsigned __int128 v) noexcept {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(v));
}

}  // namespace

RoundedMultiples::RoundedMultiples(double x, std::uint64_t n) noexcept : n_(n) {
  if (!(x > 0.0)) return;  // every multiple is 0
  int e = 0;
  const double fraction = std::frexp(x, &e);  // x = fraction 2^e, fraction in [0.5, 1)
  const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int s = std::bit_width(n) + 2;
  const Wide scaled = static_cast<Wide>(m) << s;
  step_quotient_ = scaled / n;
  step_remainder_ = static_cast<std::uint64_t>(scaled % n);
  exponent_ = e - 53 - s;
}

double RoundedMultiples::rounded(Wide quotient, bool inexact) const noexcept {
  // The value is (quotient + a fraction below 1, nonzero when `inexact`)
  // times 2^exponent_; for k >= 1 the quotient has at least 55 bits.
  if (quotient == 0) return 0.0;
  const int bits = bit_width(quotient);
  const int top = bits - 1 + exponent_;  // the exponent of the leading bit
  if (top > 1023) return std::numeric_limits<double>::infinity();
  const bool normal = top >= -1022;
  // The bits below the last one kept: 53 bits for a normal double, down to
  // 2^-1074 for a subnormal one.
  const int shift = normal ? bits - 53 : -1074 - exponent_;
  if (shift > bits) return 0.0;  // below half the smallest subnormal
  const Wide kept = shift >= 128 ? 0 : quotient >> shift;
  const Wide dropped = shift >= 128 ? quotient : quotient & ((Wide{1} << shift) - 1);
  const Wide half = Wide{1} << (shift - 1);
  const bool up = dropped > half || (dropped == half && (inexact || (kept & 1) != 0));
  const auto significand = static_cast<std::uint64_t>(kept) + (up ? 1 : 0);
  // A normal significand carries its leading bit into the exponent field (a
  // carry to 2^53 moves on to the next binade, or to infinity); a subnormal
  // one rounded up to 2^52 is the smallest normal double.
  const std::uint64_t pattern =
      normal ? (static_cast<std::uint64_t>(top + 1022) << 52) + significand : significand;
  return std::bit_cast<double>(pattern);
}

double RoundedMultiples::at(std::uint64_t k) const noexcept {
  const Wide spill = static_cast<Wide>(k) * step_remainder_;
  return rounded(static_cast<Wide>(k) * step_quotient_ + spill / n_, spill % n_ != 0);
}

double RoundedMultiples::next() noexcept {
  const double value = rounded(quotient_, remainder_ != 0);
  quotient_ += step_quotient_;
  if (remainder_ >= n_ - step_remainder_) {
    remainder_ -= n_ - step_remainder_;
    ++quotient_;
  } else {
    remainder_ += step_remainder_;
  }
  return value;
}

}  // namespace talvo
