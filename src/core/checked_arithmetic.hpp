#pragma once

#include <cstdint>
#include <optional>

namespace talvo {

// The largest 64-bit value, where saturating arithmetic stops.
inline constexpr std::uint64_t kSaturated = ~std::uint64_t{0};

// a + b and a * b, saturating at the largest 64-bit value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// A double as a 64-bit count: truncated towards zero, NaN and values below 1
// give 0, values of 2^64 and above saturate.
inline std::uint64_t saturating_count(double value) noexcept {
  if (!(value >= 1.0)) return 0;
  if (value >= 18446744073709551616.0) return kSaturated;
  return static_cast<std::uint64_t>(value);
}

// a + b and a * b, absent on overflow.
template <typename T>
std::optional<T> checked_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <typename T>
std::optional<T> checked_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// base^exponent, absent on overflow. The loop stops at the first overflow,
// so any exponent costs at most 64 steps once the base is at least 2.
inline std::optional<std::uint64_t> checked_pow(std::uint64_t base, std::uint64_t exponent) noexcept {
  if (base < 2) return exponent == 0 ? 1 : base;
  std::uint64_t r = 1;
  for (std::uint64_t i = 0; i < exponent; ++i)
    if (__builtin_mul_overflow(r, base, &r)) return std::nullopt;
  return r;
}

}  // namespace talvo
