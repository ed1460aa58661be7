#include "core/number_format.hpp"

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

std::string format_fixed(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double needs 309 integer digits, the smallest subnormal
  // 1074 fraction digits.
  char buffer[1100];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string format_complex_fixed(double re, double im) {
  return format_fixed(re) + (im < 0.0 ? "-" : "+") + format_fixed(std::fabs(im)) + "i";
}

void append_number_text(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = buf;
  while (*e != 'e') ++e;
  char digits[20];
  int count = 0;
  for (const char* q = buf; q < e; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const int whole = exponent + 1;
      for (int i = 0; i < whole; ++i) out += i < count ? digits[i] : '0';
      out += '.';
      if (count > whole) {
        out.append(digits + whole, digits + count);
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, digits + count);
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, digits + count);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char ebuf[8];
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
  out.append(ebuf, er.ptr);
}

std::string number_text(double value) {
  std::string out;
  append_number_text(out, value);
  return out;
}

std::string format_u128(unsigned __int128 value) {
  if (value == 0) return "0";
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* p = end;
  while (value != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(p, end);
}

std::string format_shape(std::uint64_t rows, std::uint64_t cols) {
  std::string text(1, '(');
  text += std::to_string(rows);
  text += ", ";
  text += std::to_string(cols);
  text += ')';
  return text;
}

}  // namespace talvo
