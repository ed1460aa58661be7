/*
 * Checks, character by character, how errors and numbers are turned into text. Most tests walk a
 * table that pairs an input with its expected string. The error tests build TalvoError values
 * through its factories, read back kind, message and stored numbers, and send some through
 * with_remedy_on to see which remedy ends up in the message. The number tests cover rounding to a
 * digit count, scientific and plain notation, and 128-bit integers, whose texts are also parsed
 * back. No state is shared between tests, so their order does not matter.
 */
#include "error/talvo_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/number_format.hpp"
#include "core/unsigned_text.hpp"

namespace talvo {
namespace {

TEST(TalvoError, DisplayTexts) {
  struct Case {
    TalvoError error;
    ErrorKind kind;
    const char* text;
  };
  // Arguments are inserted unchanged: an empty one leaves the trailing "invalid options: " with
  // its space, and a line break or non-ASCII letter passes through unescaped. The wording also
  // does not adapt to the number, hence "1 sites" and "1 iterations".
  const Case cases[] = {
      {TalvoError::invalid_operator("q"), ErrorKind::InvalidOperator, "invalid or unregistered operator: q"},
      {TalvoError::invalid_coupling("x"), ErrorKind::InvalidCoupling, "invalid coupling: x"},
      {TalvoError::site_out_of_range(7, 4), ErrorKind::SiteOutOfRange,
       "site 7 is outside a lattice with 4 sites"},
      {TalvoError::site_out_of_range(1, 1), ErrorKind::SiteOutOfRange,
       "site 1 is outside a lattice with 1 sites"},
      {TalvoError::state_not_in_basis(), ErrorKind::StateNotInBasis,
       "state is not represented by this basis"},
      {TalvoError::invalid_sector("s"), ErrorKind::InvalidSector, "invalid Hilbert-space sector: s"},
      {TalvoError::incompatible_symmetry("s"), ErrorKind::IncompatibleSymmetry,
       "incompatible symmetry request: s"},
      {TalvoError::not_hermitian(), ErrorKind::NotHermitian, "a Hermitian operator is required"},
      {TalvoError::invalid_options(""), ErrorKind::InvalidOptions, "invalid options: "},
      {TalvoError::dimension_mismatch("d"), ErrorKind::DimensionMismatch, "dimension mismatch: d"},
      {TalvoError::rank_deficient(), ErrorKind::RankDeficient,
       "the supplied vectors are numerically rank deficient"},
      {TalvoError::unsupported_backend("b"), ErrorKind::UnsupportedBackend, "unsupported backend: b"},
      {TalvoError::archive_error("a"), ErrorKind::ArchiveError, "archive error: a"},
      {TalvoError::internal_state("i"), ErrorKind::InternalState, "internal state error: i"},
      {TalvoError::not_converged(300, 0.000125), ErrorKind::NotConverged,
       "solver did not converge after 300 iterations; residual=1.25e-4"},
      {TalvoError::not_converged(1, 0.0), ErrorKind::NotConverged,
       "solver did not converge after 1 iterations; residual=0e0"},
      {TalvoError::invalid_options("é\nline"), ErrorKind::InvalidOptions, "invalid options: é\nline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // STREQ compares characters. Since what() returns a C string, a plain EXPECT_EQ of two char
    // pointers would compare addresses instead.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // The numbers must stay readable as values too, so that a handler need not parse them out of the
  // message.
  EXPECT_EQ(TalvoError::site_out_of_range(7, 4).site(), 7u);
  EXPECT_EQ(TalvoError::not_converged(3, 0.5).iterations(), 3u);
}

// An error that names its own remedy keeps it: a caller's more general one
// is not appended after it; every other error of the kind takes the caller's.
TEST(TalvoError, RemedyIsNamedOnce) {
  // Throws the given error inside the wrapped call and returns the message of whatever comes out.
  // If nothing were thrown the result would be empty, which matches none of the expected texts.
  auto outcome = [](const TalvoError& thrown) {
    try {
      // The work lambda needs its explicit int return type because a body that only throws would
      // be deduced as void.
      with_remedy_on(ErrorKind::NotConverged, [] { return std::string("general"); },
                     [&]() -> int { throw thrown; });
    } catch (const TalvoError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(outcome(TalvoError::not_converged(2, 0.5)),
            "solver did not converge after 2 iterations; residual=5e-1; general");
  // The error already carries "own", so "general" must not appear behind it.
  EXPECT_EQ(outcome(TalvoError::not_converged(0, 1.0).with_remedy("own")),
            "solver did not converge after 0 iterations; residual=1e0; own");
  // InvalidOptions is not the kind named in the call, so the message passes through without a
  // remedy.
  EXPECT_EQ(outcome(TalvoError::invalid_options("x")), "invalid options: x");
  // The residual also follows a semicolon in the message, but it does not count as a remedy.
  EXPECT_FALSE(TalvoError::not_converged(0, 1.0).has_remedy());
}

// The least decimal of so many digits at or above a value, read back exactly.
TEST(NumberFormat, RoundUpDecimal) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // Rounding up may carry into a new digit: 9.96 at two digits becomes 10. The smallest excess
  // counts as well, so 0.30000000000000004 at one digit gives 0.4, while values that already fit,
  // such as 57 or 5e-12, stay put.
  const Case cases[] = {
      {5.06e-12, 2, "5.1e-12"}, {1.012e-11, 1, "2e-11"}, {5e-12, 1, "5e-12"}, {9.96, 2, "10"},
      {57.0, 2, "57"},          {56.0001, 2, "57"},      {1.0, 1, "1"},      {0.30000000000000004, 1, "0.4"},
      {1e-300, 1, "1e-300"},    {123456.0, 3, "124000"},
      // Subnormal doubles, whose spacing exceeds a unit of the digits quoted
      // (5.5e-323 reads as 11 * 2^-1074), and values whose next decimal lies
      // beyond the double range.
      {5e-324, 2, "5e-324"},    {5.5e-323, 2, "5.4e-323"}, {5.5e-323, 1, "6e-323"},
      {1.75e308, 2, "inf"},
  };
  for (const auto& c : cases) {
    const double rounded = round_up_decimal(c.value, c.digits);
    EXPECT_EQ(format_shortest(rounded), c.text) << c.value;
    // The text alone could hide a double slightly below the input, so the bound is checked on the
    // number itself. Infinity passes it too.
    EXPECT_GE(rounded, c.value);
  }
}

// The greatest decimal of so many digits at or below a value, read back
// exactly, also where the nearest decimal of those digits lies above it.
TEST(NumberFormat, RoundDownDecimal) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // 98700 at one digit gives 90000 although 100000 is nearer. 1.75e308 stays finite here, whereas
  // rounding up gives infinity.
  const Case cases[] = {
      {9.96, 2, "9.9"},         {98700.0, 1, "90000"},   {1.75e308, 2, "1.7e+308"},
      {5e-324, 2, "5e-324"},    {5.5e-323, 1, "5e-323"}, {1.7976931348623157e308, 3, "1.79e+308"},
  };
  for (const auto& c : cases) {
    const double rounded = round_down_decimal(c.value, c.digits);
    EXPECT_EQ(format_shortest(rounded), c.text) << c.value;
    EXPECT_LE(rounded, c.value);
  }
}

TEST(NumberFormat, ScientificShortest) {
  const double inf = std::numeric_limits<double>::infinity();
  // One digit stands before the point and the exponent has neither plus sign nor padding: 22.5
  // becomes 2.25e1. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.25e-4, "1.25e-4"}, {1e-8, "1e-8"}, {1.5e-10, "1.5e-10"},  {22.5, "2.25e1"}, {1.0, "1e0"},
      {0.0, "0e0"},         {-0.0, "-0e0"}, {std::nan(""), "NaN"}, {inf, "inf"},     {-inf, "-inf"},
      {-3e300, "-3e300"},   {0.1, "1e-1"},  {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_scientific(value), text) << text;
}

TEST(NumberFormat, PlainDecimalAndComplex) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> plain[] = {
      {1e-10, "0.0000000001"},
      {0.25, "0.25"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {-inf, "-inf"},
  };
  for (const auto& [value, text] : plain) EXPECT_EQ(format_fixed(value), text) << text;
  // 5e-324 needs 324 decimals, 323 zeros and the 5, and "0." adds two characters.
  EXPECT_EQ(format_fixed(5e-324).size(), 326u);
  // The largest double has 309 integer digits, and the minus sign makes 310.
  EXPECT_EQ(format_fixed(-1.7976931348623157e308).size(), 310u);
  EXPECT_EQ(format_complex_fixed(1, 0), "1+0i");
  EXPECT_EQ(format_complex_fixed(0.5, -0.25), "0.5-0.25i");
  // A negative zero imaginary part is joined with a plus, although format_fixed alone writes it as
  // "-0".
  EXPECT_EQ(format_complex_fixed(-2, -0.0), "-2+0i");
}

TEST(NumberFormat, U128) {
  EXPECT_EQ(format_u128(0), "0");
  unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(format_u128(max), "340282366920938463463374607431768211455");
  // Around the 64-bit limit and the nineteen-digit chunks, with inner zeros.
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  // 10^19 fits an unsigned 64-bit integer but not a signed one, hence the u suffix.
  const unsigned __int128 ten19 = 10'000'000'000'000'000'000u;
  EXPECT_EQ(format_u128(two64 - 1), "18446744073709551615");
  EXPECT_EQ(format_u128(two64), "18446744073709551616");
  EXPECT_EQ(format_u128(ten19 * 2), "20000000000000000000");
  // This is 1 * 10^38 + 0 * 10^19 + 7, so the middle chunk is zero and the last holds a single
  // digit. Without padding both to nineteen digits the inner zeros would vanish.
  EXPECT_EQ(format_u128(ten19 * ten19 + 7), "100000000000000000000000000000000000007");
  // Every text reads back through the shared decimal reader.
  for (const unsigned __int128 v : {two64 + 5, ten19 * 3 + 1, max / 3, max})
    EXPECT_EQ(parse_unsigned_decimal<unsigned __int128>(format_u128(v)), v);
}

TEST(NumberFormat, UnsignedDecimalTexts) {
  EXPECT_EQ(parse_unsigned_decimal<unsigned __int128>("+5"), 5u);
  EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // One leading plus is accepted, but a sign alone, spaces, a point or an exponent are not. The
  // last entry is 2^64, one more than the type holds, and must give nullopt rather than wrap to 0.
  for (const char* text : {"", "+", "-", "-5", "5.0", " 5", "5 ", "1e3", "18446744073709551616"})
    EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>(text), std::nullopt) << text;
  EXPECT_EQ(parse_unsigned_decimal<unsigned __int128>("340282366920938463463374607431768211456"),
            std::nullopt);
}

}  // namespace
}  // namespace talvo
