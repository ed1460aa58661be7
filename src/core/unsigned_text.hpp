#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvo {

// The value of a plain unsigned decimal text: an optional leading '+', then
// one or more ASCII digits and nothing else, within the range of T. Anything
// else (a sign alone, '-', spaces, a point, a value above T's maximum) gives
// nothing. T is an unsigned integer type, unsigned __int128 included.
template <class T>
constexpr std::optional<T> parse_unsigned_decimal(std::string_view text) noexcept {
  static_assert(std::is_same_v<T, unsigned __int128> || std::is_unsigned_v<T>);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        __builtin_add_overflow(value, static_cast<T>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The digits of a plain unsigned decimal text of any size (an optional
// leading '+', then one or more ASCII digits and nothing else) without the
// sign and leading zeros, "0" for zero; nothing for any other text.
inline std::optional<std::string> canonical_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

}  // namespace talvo
