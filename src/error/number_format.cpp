/*
 * Turns doubles and unsigned 128-bit integers into text. The double formats rest on std::to_chars,
 * whose shortest digits read back to the same value whatever the locale. Each result is built in a
 * stack buffer that must hold the longest output, and only the written part is copied out.
 */
#include "error/number_format.hpp"

#include <charconv>
#include <cmath>

namespace talvo {

std::string format_scientific(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string raw(buffer, result.ptr);
  // to_chars writes d.ddde+XX; drop the plus sign and leading exponent zeros.
  auto e = raw.find('e');
  std::string mantissa = raw.substr(0, e);
  // For 0.000125 the raw text is 1.25e-04: the sign is noted, the zero skipped, and 1.25e-4
  // returned. The skipping stops at the last digit, so e+00 becomes e0 and not a bare e.
  std::string exponent = raw.substr(e + 1);
  bool negative = false;
  std::size_t pos = 0;
  if (pos < exponent.size() && (exponent[pos] == '+' || exponent[pos] == '-')) {
    negative = exponent[pos] == '-';
    ++pos;
  }
  while (pos + 1 < exponent.size() && exponent[pos] == '0') ++pos;
  std::string digits = exponent.substr(pos);
  if (digits == "0") negative = false;
  return mantissa + "e" + (negative ? "-" : "") + digits;
}

std::string format_shortest(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double needs 309 integer digits, the smallest subnormal
  // about 1075 fraction digits.
  char buffer[1100];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string format_complex_plain(double re, double im) {
  // NaN compares false with 0.0, so a NaN imaginary part takes the plus sign.
  return format_plain(re) + (im < 0.0 ? "-" : "+") + format_plain(std::fabs(im)) + "i";
}

std::string format_u128(unsigned __int128 value) {
  if (value == 0) return "0";
  // The largest value has 39 digits. They come out lowest first, so the buffer is filled backwards
  // from its end.
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* p = end;
  while (value != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(p, end);
}

}  // namespace talvo
