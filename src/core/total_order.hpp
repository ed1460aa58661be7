#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>

namespace talvo {

// A signed integer whose order is the IEEE 754 totalOrder of doubles:
// -NaN < -inf < negative numbers < -0 < +0 < positive numbers < +inf < +NaN.
// Doubles with identical bits, and only those, get equal keys.
inline std::int64_t total_order_key(double value) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::int64_t{0x7fffffffffffffff} : bits;
}

// An order key of the distance |x - sigma| that ties only at equal exact
// distances: the rounded distance first, then the part its rounding dropped
// (x - sigma is exactly the rounded difference plus that part, so far from
// every level the nearest one still sorts first).
struct DistanceKey {
  std::int64_t rounded;
  std::int64_t residue;
  friend auto operator<=>(const DistanceKey&, const DistanceKey&) = default;
};

inline DistanceKey distance_key(double x, double sigma) noexcept {
  const double d = x - sigma;
  const double back = d - x;
  const double dropped = (x - (d - back)) + (-sigma - back);
  // |x - sigma| = |d| + dropped for d above zero and |d| - dropped below;
  // adding +0 keeps an exact zero from sorting as -0.
  const double residue = (std::signbit(d) ? -dropped : dropped) + 0.0;
  return {total_order_key(std::fabs(d)), total_order_key(residue)};
}

}  // namespace talvo
