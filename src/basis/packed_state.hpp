#pragma once

#include <complex>
#include <cstdint>

#include "core/complex.hpp"

namespace talvo {

// One basis state in 128 bits: a site with a power-of-two local dimension
// occupies a fixed bit field, other local dimensions are mixed-radix digits.
using PackedState = unsigned __int128;

inline int popcount128(PackedState v) noexcept {
  return __builtin_popcountll(static_cast<std::uint64_t>(v)) +
         __builtin_popcountll(static_cast<std::uint64_t>(v >> 64));
}

inline int ctz128(PackedState v) noexcept {
  auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return __builtin_ctzll(low);
  return 64 + __builtin_ctzll(static_cast<std::uint64_t>(v >> 64));
}

}  // namespace talvo
