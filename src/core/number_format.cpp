#include "core/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace talvo {

std::string format_scaled_magnitude(double value, long exponent) {
  if (value == 0.0 || !std::isfinite(value)) return format_scientific(std::fabs(value));
  const double digits = std::log10(std::fabs(value)) + static_cast<double>(exponent) * 0.30102999566398120;
  double whole = std::floor(digits);
  double lead = std::round(std::pow(10.0, digits - whole) * 10.0) / 10.0;
  if (lead >= 10.0) {
    lead /= 10.0;
    whole += 1.0;
  }
  std::string text = format_shortest(lead);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "e" + std::to_string(static_cast<long long>(whole));
}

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

namespace {

// The double nearest q * 10^exponent, read back through text (infinity
// beyond the double range, zero or a subnormal double below it).
double decimal_value(long long q, int exponent) {
  const std::string text = std::to_string(q) + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}


// The `digits` leading decimal digits of a positive finite value, cut
// short, as value ~ q * 10^exponent: read from its shortest decimal text
// (whose decimal exponent is the value's own), so that no power of ten
// underflows (a value among the subnormal doubles) or overflows on the way.
void leading_decimal(double value, int digits, long long& q, int& exponent) {
  char buffer[64];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const int wanted = std::min(std::max(digits, 1), 17);
  q = 0;
  int taken = 0;
  const char* p = buffer;
  for (; p < end && *p != 'e'; ++p) {
    if (*p < '0' || *p > '9' || taken == wanted) continue;
    q = q * 10 + (*p - '0');
    ++taken;
  }
  for (; taken < wanted; ++taken) q *= 10;
  int power = 0;
  std::from_chars(p + 1 + (p + 1 < end && p[1] == '+' ? 1 : 0), end, power);
  exponent = power - (wanted - 1);
}

// The steps the searches below take from the nearest decimal: one or two
// for normal doubles; among the subnormal doubles, whose spacing may
// exceed a unit of the last digit, at most the ten thousand units of the
// two or three digits quoted. A bound, so that no value loops.
constexpr int kMostDecimalSteps = 20000;

}  // namespace

double round_up_decimal(double value, int digits) {
  if (!(value > 0.0) || !std::isfinite(value)) return value;
  // The digits of value / 10^exponent, rounded up, read back through text so
  // that the result is the double nearest the decimal number; a read-back
  // below value (the last digit's rounding) takes the next decimal number.
  long long q = 0;
  int exponent = 0;
  leading_decimal(value, digits, q, exponent);
  for (int steps = 0; steps < kMostDecimalSteps && q > 1 && decimal_value(q - 1, exponent) >= value; ++steps) --q;
  for (int steps = 0; steps < kMostDecimalSteps && decimal_value(q, exponent) < value; ++steps) ++q;
  const double out = decimal_value(q, exponent);
  return out >= value ? out : std::nextafter(value, std::numeric_limits<double>::infinity());
}

double round_down_decimal(double value, int digits) {
  if (!(value > 0.0) || !std::isfinite(value)) return value;
  long long q = 0;
  int exponent = 0;
  leading_decimal(value, digits, q, exponent);
  for (int steps = 0; steps < kMostDecimalSteps && decimal_value(q + 1, exponent) <= value; ++steps) ++q;
  for (int steps = 0; steps < kMostDecimalSteps && q > 0 && decimal_value(q, exponent) > value; ++steps) --q;
  if (q > 0 && decimal_value(q, exponent) <= value) return decimal_value(q, exponent);
  // A value just below a power of ten may need one more digit place.
  return digits < 17 ? round_down_decimal(value, digits + 1) : value;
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

char* write_number_text(char* out, double value) noexcept {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific).ptr;
  char digits[20];
  digits[0] = buf[0];
  int count = 1;
  const char* q = buf + 1;
  if (*q == '.') {
    for (++q; *q != 'e'; ++q) digits[count++] = *q;
  }
  const bool negative_exponent = q[1] == '-';
  int exponent = 0;
  for (q += 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= 0 && exponent <= 15) {
    const int whole = exponent + 1;
    for (int i = 0; i < whole; ++i) *out++ = i < count ? digits[i] : '0';
    *out++ = '.';
    if (count > whole) {
      std::memcpy(out, digits + whole, static_cast<std::size_t>(count - whole));
      return out + (count - whole);
    }
    *out++ = '0';
    return out;
  }
  if (exponent < 0 && exponent >= -5) {
    *out++ = '0';
    *out++ = '.';
    for (int i = exponent + 1; i < 0; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
    out += count - 1;
  }
  *out++ = 'e';
  *out++ = negative_exponent ? '-' : '+';
  return std::to_chars(out, out + 4, negative_exponent ? -exponent : exponent).ptr;
}

void append_number_text(std::string& out, double value) {
  char buf[kMaxNumberText];
  out.append(buf, write_number_text(buf, value));
}

std::string number_text(double value) {
  std::string out;
  append_number_text(out, value);
  return out;
}

std::string format_u128(unsigned __int128 value) {
  // Nineteen digits at a time in 64-bit arithmetic: one 128-bit division per
  // chunk instead of one per digit.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000u;
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* p = end;
  while (value > UINT64_MAX) {
    std::uint64_t low = static_cast<std::uint64_t>(value % kChunk);
    value /= kChunk;
    for (int digit = 0; digit < 19; ++digit, low /= 10) *--p = static_cast<char>('0' + low % 10);
  }
  std::uint64_t high = static_cast<std::uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + high % 10);
    high /= 10;
  } while (high != 0);
  return std::string(p, end);
}

std::string format_product(const std::vector<unsigned __int128>& factors) {
  // Little-endian limbs of nine decimal digits; each factor is cut into such
  // limbs too, and the two multiplied digit limb by digit limb.
  constexpr std::uint64_t kLimb = 1'000'000'000;
  std::vector<std::uint64_t> product{1};
  for (unsigned __int128 factor : factors) {
    std::vector<std::uint64_t> limbs;
    do {
      limbs.push_back(static_cast<std::uint64_t>(factor % kLimb));
      factor /= kLimb;
    } while (factor != 0);
    std::vector<std::uint64_t> next(product.size() + limbs.size(), 0);
    for (std::size_t i = 0; i < product.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < limbs.size(); ++j) {
        const std::uint64_t value = next[i + j] + product[i] * limbs[j] + carry;
        next[i + j] = value % kLimb;
        carry = value / kLimb;
      }
      for (std::size_t k = i + limbs.size(); carry != 0; ++k) {
        const std::uint64_t value = next[k] + carry;
        next[k] = value % kLimb;
        carry = value / kLimb;
      }
    }
    while (next.size() > 1 && next.back() == 0) next.pop_back();
    product = std::move(next);
  }
  std::string text = std::to_string(product.back());
  for (std::size_t i = product.size() - 1; i-- > 0;) {
    const std::string limb = std::to_string(product[i]);
    text += std::string(9 - limb.size(), '0') + limb;
  }
  return text;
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
