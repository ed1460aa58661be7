/*
 * Checks the conversions between text and numbers that archives use: strict parsers for unsigned
 * integers and doubles, and a formatter with a fixed number of digits. Tables fix what is accepted
 * and the exact message for what is refused. The last test feeds the formatter's output to the
 * float parser and demands the same bits back.
 */
#include "archive/text_numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "test_support.hpp"

namespace talvo::archive {
namespace {

using talvo::testing::expect_error;

TEST(TextNumbers, UnsignedIntegers) {
  EXPECT_EQ(parse_u64_text("0"), 0u);
  EXPECT_EQ(parse_u64_text("+17"), 17u);
  EXPECT_EQ(parse_u64_text("0018446744073709551615"), UINT64_MAX);
  // Text is scanned from the left and the first problem wins. "184467440737095516150x" overflows
  // before the x is reached, while "1844674407370955161x0" still fits after 19 digits, so the x is
  // reported.
  const std::pair<const char*, const char*> refused[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-3", "invalid digit found in string"},
      {" 3", "invalid digit found in string"},
      {"3x", "invalid digit found in string"},
      {"++3", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"184467440737095516150x", "number too large to fit in target type"},
      {"1844674407370955161x0", "invalid digit found in string"},
  };
  for (const auto& [text, message] : refused) {
    expect_error([text = text] { parse_u64_text(text); }, ErrorKind::ArchiveError,
                 std::string("archive error: ") + message);
  }
}

TEST(TextNumbers, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range values are no error: they become infinity or zero. The two long literals have
  // digits and exponents that must be combined before judging the range: 1e-39 times 1e40 is 10,
  // and so is 1e41 times 1e-40.
  const std::pair<const char*, double> accepted[] = {
      {"1", 1.0},
      {"-0.5", -0.5},
      {"+2.5e3", 2500.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E-2", 0.01},
      {"1e+2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0e999999999999", 0.0},
      {"4.94065645841246544e-324", 5e-324},
      {"1.00000000000000006e-1", 0.1},
      {"0.000000000000000000000000000000000000001e40", 10.0},
      {"100000000000000000000000000000000000000000e-40", 10.0},
  };
  for (const auto& [text, value] : accepted) EXPECT_EQ(parse_f64_text(text), value) << text;
  // The sign needs its own check, because -0.0 == 0.0. It must also survive underflow, as in the
  // next line.
  EXPECT_TRUE(std::signbit(parse_f64_text("-0.0")));
  EXPECT_TRUE(std::signbit(parse_f64_text("-1e-400")));
  EXPECT_TRUE(std::isnan(parse_f64_text("nan")));
  EXPECT_TRUE(std::isnan(parse_f64_text("-NaN")));
  expect_error([] { parse_f64_text(""); }, ErrorKind::ArchiveError,
               "archive error: cannot parse float from empty string");
  for (const char* text :
       {"+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "nanx", "in", "1_0", "--1"}) {
    expect_error([&] { parse_f64_text(text); }, ErrorKind::ArchiveError,
                 "archive error: invalid float literal");
  }
}

TEST(TextNumbers, ExponentFormRoundTrips) {
  // Seventeen digits after the point make 18 significant ones; 17 already identify any double.
  // That is why 0.1 shows its rounding as a final 6.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.00000000000000000e0"},     {-0.5, "-5.00000000000000000e-1"},
      {0.1, "1.00000000000000006e-1"},    {0.0, "0.00000000000000000e0"},
      {-0.0, "-0.00000000000000000e0"},   {5e-324, "4.94065645841246544e-324"},
      {1e300, "1.00000000000000005e300"}, {123.0, "1.23000000000000000e2"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_exponent17(value), text);
  std::mt19937_64 random(7);
  for (int k = 0; k < 2000; ++k) {
    // Random bit patterns reach all exponents and signs, subnormals included, which random values
    // from a range would rarely do. The fixed seed makes failures repeatable.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const double back = parse_f64_text(format_exponent17(value));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value))
        << format_exponent17(value);
  }
}

}  // namespace
}  // namespace talvo::archive
