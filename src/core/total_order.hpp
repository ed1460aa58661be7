#pragma once

#include <bit>
#include <cstdint>

namespace talvo {

// A signed integer whose order is the IEEE 754 totalOrder of doubles:
// -NaN < -inf < negative numbers < -0 < +0 < positive numbers < +inf < +NaN.
// Doubles with identical bits, and only those, get equal keys.
inline std::int64_t total_order_key(double value) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::int64_t{0x7fffffffffffffff} : bits;
}

}  // namespace talvo
