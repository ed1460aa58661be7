/*
 * Compares the JSON number parser with std::from_chars bit for bit, on chosen edge cases and on
 * random literals. expect_same runs a literal through the two-step Parser route and separately
 * through scan_decimal, whose result counts only when it consumes the whole literal. A second test
 * holds the one-pass and two-step Parser routes to the same failures.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "json/decimal_parse.hpp"
#include "json/parser.hpp"

namespace talvo::json {
namespace {

// The double that the general conversion gives for a number literal.
double reference(const std::string& s) {
  // Literals must be within range: on a range error from_chars leaves v alone, and this would
  // return 0.
  double v = 0.0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double parsed(const std::string& s) {
  Parser p(s);
  try {
    return p.to_double(p.parse_number());
  } catch (const Failure& f) {
    ADD_FAILURE() << s << ": " << f.text;
    return 0.0;
  }
}

// Returns whether the fast path decided.
bool expect_same(const std::string& s) {
  const double want = reference(s);
  const double got = parsed(s);
  // Comparing bits tells -0 from 0, which == on doubles does not.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << s;
  double fast = 0.0;
  const bool decided = scan_decimal(s.data(), s.data() + s.size(), fast) == s.data() + s.size();
  if (decided) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(want)) << s;
  }
  return decided;
}

TEST(DecimalParse, AgreesWithTheGeneralConversion) {
  // Some literals lie exactly halfway between two doubles and must go to the even neighbour:
  // 9007199254740993 becomes 9007199254740992, and 9007199254740995 becomes 9007199254740996.
  for (const char* s : {"0",
                        "-0",
                        "0.0",
                        "-0.0e5",
                        "1",
                        "-1",
                        "0.1",
                        "0.5",
                        "9007199254740993",
                        "9007199254740995",
                        "4503599627370496.5",
                        "4503599627370497.5",
                        "2.2250738585072014e-308",
                        "2.2250738585072011e-308",
                        "5e-324",
                        "1.7976931348623157e308",
                        "1.7976931348623158e308",
                        "1e22",
                        "1e23",
                        "8.98846567431158e307",
                        "123456789012345678",
                        "1234567890123456789",
                        "0.00001",
                        "1e-5",
                        "100000000000000000000000",
                        "3.0e0",
                        "7E-10",
                        "1.00000000000000011102230246251565404236316680908203125",
                        "0.0000000000000000000000000000000000000000001",
                        "72057594037927928.0",
                        "72057594037927945"}) {
    expect_same(s);
  }
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> digit_count(1, 19);
  std::uniform_int_distribution<int> exponent(-345, 310);
  char buf[64];
  int finite = 0;
  int decided = 0;
  for (int i = 0; i < 200000; ++i) {
    // Every finite double, in shortest form and with 17 digits.
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    ++finite;
    // Only this shortest form counts towards decided, so the ratio checked at the end rests on one
    // literal per finite double.
    decided += expect_same(std::string(buf, r.ptr));
    std::snprintf(buf, sizeof buf, "%.17g", v);
    expect_same(buf);
    // Random digit strings with random exponents.
    std::string digits(1, static_cast<char>('1' + rng() % 9));
    const int n = digit_count(rng);
    // Zeros are allowed only after the first digit, because a leading zero makes a literal
    // malformed, as in 01.
    for (int k = 1; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
    const int e = exponent(rng);
    // The value lies between 10^(e+n-1) and 10^(e+n), so the bound keeps it clear of overflow and
    // of subnormals.
    if (std::abs(e + n) < 300) expect_same(digits + "e" + std::to_string(e));
    expect_same("0." + digits + "e" + std::to_string(e / 2));
  }
  // Only subnormal results and rare ambiguous products take the general path.
  EXPECT_GT(decided, finite * 99 / 100);
}

// A malformed literal fails exactly as the general road fails on it.
TEST(DecimalParse, MalformedLiteralsFailAsBefore) {
  for (const char* text :
       {"-", "1.", "1e", "1e+", "01", "-01", "-.5", "1.e5", "-x", "2.5E-", "1e400", "-1e999"}) {
    // Message and end position are joined into one string, so the two routes have to agree on
    // both. 1e400 is well formed but too large, and it has to fail as well.
    auto failure_of = [&](bool one_pass) {
      Parser p(text);
      try {
        (void)(one_pass ? p.parse_double() : p.to_double(p.parse_number()));
      } catch (const Failure& f) {
        return f.text + " @" + std::to_string(f.end);
      }
      return std::string("no failure");
    };
    EXPECT_EQ(failure_of(true), failure_of(false)) << text;
    // Without this, two routes that both accepted the text would compare equal and pass.
    EXPECT_NE(failure_of(true), "no failure") << text;
  }
  // The comma is not part of the number: parsing must stop on it and leave it unread.
  Parser p("0.000e5,");
  EXPECT_EQ(p.parse_double(), 0.0);
  EXPECT_EQ(*p.pos(), ',');
}

}  // namespace
}  // namespace talvo::json
