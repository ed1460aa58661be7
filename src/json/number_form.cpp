/*
 * Writes a double as JSON text by taking the shortest digits from std::to_chars, separating them
 * from the exponent, and laying both out again in plain or scientific form.
 */
#include "json/number_form.hpp"

#include <charconv>
#include <cmath>

namespace talvo::json {

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign goes out before the zero test, so -0.0 becomes "-0.0"; the later steps use the
  // absolute value and add no second sign.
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
  // std::from_chars refuses a leading '+', so it is stepped over, while a '-' is kept.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const int whole = exponent + 1;
      // For 1.5e+03 the digits are 15 and whole is 4, so zeros pad it to 1500 before ".0".
      for (int i = 0; i < whole; ++i) out += i < count ? digits[i] : '0';
      out += '.';
      if (count > whole) {
        out.append(digits + whole, digits + count);
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      // For 1.2e-04 the exponent is -4, so three zeros precede the digits: 0.00012.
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
  append_number(out, value);
  return out;
}

}  // namespace talvo::json
