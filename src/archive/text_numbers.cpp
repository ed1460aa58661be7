/*
 * Converts decimal text to unsigned integers and doubles, and doubles back to text. The two
 * parsers throw on the first rule their input breaks and share no state between calls. The double
 * parser walks the grammar by hand before `std::from_chars` does the rounding, and the position of
 * the first nonzero digit found on that walk settles results outside the range of doubles. The
 * formatter lets `std::to_chars` make the digits and then rewrites only the exponent.
 */
#include "archive/text_numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/checked_arithmetic.hpp"
#include "error/talvo_error.hpp"

namespace talvo::archive {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `word` must be given in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return true;
}

[[noreturn]] void invalid_float() { throw TalvoError::archive_error("invalid float literal"); }

}  // namespace

std::uint64_t parse_u64_text(std::string_view text) {
  if (text.empty()) throw TalvoError::archive_error("cannot parse integer from empty string");
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) {
    throw TalvoError::archive_error("invalid digit found in string");
  }
  // A "-" is left in place and fails the digit test below, so even "-0" is refused.
  if (text[0] == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) throw TalvoError::archive_error("invalid digit found in string");
    // Both steps are checked because either can overflow: 18446744073709551616 passes the
    // multiplication and fails when its last 6 is added.
    const std::optional<std::uint64_t> scaled = checked_mul(value, std::uint64_t{10});
    const std::optional<std::uint64_t> next =
        scaled ? checked_add(*scaled, static_cast<std::uint64_t>(c - '0')) : std::nullopt;
    if (!next) throw TalvoError::archive_error("number too large to fit in target type");
    value = *next;
  }
  return value;
}

double parse_f64_text(std::string_view text) {
  if (text.empty()) throw TalvoError::archive_error("cannot parse float from empty string");
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    // `std::from_chars` takes no leading "+", so the sign is removed here and applied at the end.
    // A lone sign leaves empty text, which fails for want of mantissa digits.
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // digits [. digits] [(e|E) [sign] digits], with at least one mantissa digit.
  // The power of ten of the first nonzero digit tells overflow from
  // underflow when the value leaves the range of doubles.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  bool seen_nonzero = false;
  std::int64_t leading_power = 0;
  std::int64_t integer_digits = 0;
  std::int64_t leading_index = -1;
  for (; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits, ++integer_digits) {
    if (leading_index < 0 && text[i] != '0') leading_index = integer_digits;
  }
  if (leading_index >= 0) {
    seen_nonzero = true;
    // For "0120" the first nonzero digit has index 1 of 4, giving 4 - 1 - 1 = 2, as in 1.2e2.
    leading_power = integer_digits - 1 - leading_index;
  }
  if (i < text.size() && text[i] == '.') {
    std::int64_t fraction_digits = 0;
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits) {
      ++fraction_digits;
      if (!seen_nonzero && text[i] != '0') {
        seen_nonzero = true;
        // For ".05" this is -2, as in 5e-2.
        leading_power = -fraction_digits;
      }
    }
  }
  if (mantissa_digits == 0) invalid_float();
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size()) invalid_float();
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Growth stops past 2^40, so a long exponent cannot overflow, yet its remaining digits are
      // still consumed and checked.
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) invalid_float();

  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (!seen_nonzero) {
      value = 0.0;
    } else {
      // The error does not tell too large from too small: "1000e-400" gives 3 - 400 = -397, hence
      // zero.
      value = leading_power + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (error != std::errc() || end != text.data() + text.size()) {
    invalid_float();
  }
  // Negating last lets "-0" keep its sign.
  return negative ? -value : value;
}

std::string format_exponent17(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 17);
  std::string text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  std::string exponent = text.substr(e + 1);
  std::string out = text.substr(0, e + 1);
  // `k` passes the sign and leading zeros but stops at the last digit, so "+00" becomes "0" and
  // "-01" becomes "-1".
  std::size_t k = 0;
  if (exponent[k] == '-') {
    out += '-';
    ++k;
  } else if (exponent[k] == '+') {
    ++k;
  }
  while (k + 1 < exponent.size() && exponent[k] == '0') ++k;
  out += exponent.substr(k);
  return out;
}

}  // namespace talvo::archive
