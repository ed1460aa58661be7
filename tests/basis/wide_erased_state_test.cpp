/*
 * Checks the value semantics of basis states whose storage form is picked at run time: the bit
 * width selects either the packed 128-bit form or a wide form of 4, 16, 64 or 256 words. Decimal
 * text enters through from_decimal, is judged first as syntax and then against the width, and is
 * read back as text, words or a BigUint. The shift, complement and bitwise tests build their
 * inputs on that path, so a parser failure shows up in them too. The last test fixes the order of
 * states: width, then storage class, then value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "basis/erased_state.hpp"

namespace talvo {
namespace {

// Decimal text of 2^exponent by schoolbook doubling (independent of GMP).
std::string decimal_power_of_two(unsigned exponent) {
  std::string digits = "1";  // least significant first
  for (unsigned i = 0; i < exponent; ++i) {
    int carry = 0;
    for (char& d : digits) {
      int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    // A carry left over after the last digit makes the number one digit longer. For 2^4 the string
    // "8" doubles to 16: the loop stores 6, this line appends 1, and the final reverse turns "61"
    // into "16".
    if (carry) digits.push_back(static_cast<char>('0' + carry));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// 2^exponent needs exponent + 1 bits, so exponent must be below width; otherwise from_decimal
// throws instead of returning a state.
ErasedState power_of_two(std::uint64_t width, unsigned exponent) {
  return ErasedState::from_decimal(width, decimal_power_of_two(exponent));
}

template <typename F>
TalvoError error_of(F&& f) {
  try {
    f();
  } catch (const TalvoError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return TalvoError::internal_state("no error");
}

TEST(ErasedState, LargestStateDecimalRoundTrip) {
  // Bit 16383 is the highest bit a 16384-bit state can hold, so this value reaches the last of the
  // 256 words. The length check guards the helper itself: 16383 * log10(2) is about 4931.8, hence
  // 4932 digits.
  const std::string expected = decimal_power_of_two(16383);
  ASSERT_EQ(expected.size(), 4932u);
  ErasedState s = ErasedState::from_decimal(16384, expected);
  ASSERT_EQ(s.width_class(), StateWidthClass::Wide256);
  const auto* words = s.get_if<WideState<256>>();
  // This has to be fatal, because the pointer is dereferenced below and is null when the state
  // holds another form.
  ASSERT_NE(words, nullptr);
  WideState<256> only_top;
  only_top.set(16383);
  EXPECT_EQ(*words, only_top);
  EXPECT_EQ(s.to_decimal(), expected);
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), expected);
}

TEST(ErasedState, WordBoundaryAndClassPerWidth) {
  // The written-out literal ties the doubling helper to a known value before the word checks rely
  // on it. 2^128 is bit 0 of word 2, so a carry lost at either word boundary would show in words 0
  // to 2.
  const std::string two_128 = "340282366920938463463374607431768211456";
  ASSERT_EQ(decimal_power_of_two(128), two_128);
  ErasedState s = ErasedState::from_decimal(129, two_128);
  EXPECT_EQ(s.width_class(), StateWidthClass::Wide4);
  EXPECT_EQ(s.word(0), 0u);
  EXPECT_EQ(s.word(1), 0u);
  EXPECT_EQ(s.word(2), 1u);
  EXPECT_EQ(s.to_decimal(), two_128);

  // 2^128 - 1 fills the packed form exactly.
  ErasedState max128 = ErasedState::from_decimal(128, "340282366920938463463374607431768211455");
  ASSERT_NE(max128.get_if<PackedState>(), nullptr);
  EXPECT_EQ(*max128.get_if<PackedState>(), ~PackedState{0});
  EXPECT_EQ(max128.to_decimal(), "340282366920938463463374607431768211455");

  // The widths sit on both sides of each class limit. A wide class of N words holds 64 * N bits,
  // so Wide4 ends at 256 and 257 already needs Wide16.
  const struct {
    std::uint64_t width;
    StateWidthClass cls;
  } classes[] = {{1, StateWidthClass::Packed},     {128, StateWidthClass::Packed},
                 {129, StateWidthClass::Wide4},    {256, StateWidthClass::Wide4},
                 {257, StateWidthClass::Wide16},   {1024, StateWidthClass::Wide16},
                 {1025, StateWidthClass::Wide64},  {4096, StateWidthClass::Wide64},
                 {4097, StateWidthClass::Wide256}, {16384, StateWidthClass::Wide256}};
  for (const auto& c : classes) {
    // Zero fits every form, so the class can come only from the width and not from the size of the
    // value.
    ErasedState z = ErasedState::from_decimal(c.width, "0");
    EXPECT_EQ(z.width_class(), c.cls) << c.width;
    EXPECT_EQ(z.width_bits(), c.width);
    EXPECT_EQ(z.to_decimal(), "0");
  }
}

TEST(ErasedState, DecimalSyntax) {
  // The accepted syntax is an optional single plus followed by digits, with leading zeros allowed.
  // Underscores are skipped once a digit has been seen, even when doubled or trailing, so "1__2"
  // reads as 12.
  const struct {
    const char* text;
    std::uint64_t value;
  } accepted[] = {{"0", 0},    {"255", 255},    {"+7", 7},
                  {"007", 7},  {"1_000", 1000}, {"1_", 1},
                  {"+0_0", 0}, {"1__2", 12},    {"00000000000000000000000000042", 42}};
  for (const auto& c : accepted) {
    ErasedState s = ErasedState::from_decimal(8 * 8, c.text);
    EXPECT_EQ(s.word(0), c.value) << c.text;
  }

  // Refused are texts without a digit, a second sign, a minus, an underscore before the first
  // digit, spaces, and bytes that are not ASCII digits. The message quotes the input, escaping
  // quotes, tabs and newlines but passing non-ASCII bytes through unchanged.
  const struct {
    std::string text;
    const char* message;
  } refused[] = {
      {"", "invalid options: basis state \"\" is not a nonnegative decimal integer"},
      {"+", "invalid options: basis state \"+\" is not a nonnegative decimal integer"},
      {"++1", "invalid options: basis state \"++1\" is not a nonnegative decimal integer"},
      {"-1", "invalid options: basis state \"-1\" is not a nonnegative decimal integer"},
      {"+-1", "invalid options: basis state \"+-1\" is not a nonnegative decimal integer"},
      {"_1", "invalid options: basis state \"_1\" is not a nonnegative decimal integer"},
      {"+_1", "invalid options: basis state \"+_1\" is not a nonnegative decimal integer"},
      {" 1", "invalid options: basis state \" 1\" is not a nonnegative decimal integer"},
      {"1 ", "invalid options: basis state \"1 \" is not a nonnegative decimal integer"},
      {"1e3", "invalid options: basis state \"1e3\" is not a nonnegative decimal integer"},
      {"0x10", "invalid options: basis state \"0x10\" is not a nonnegative decimal integer"},
      {"1.0", "invalid options: basis state \"1.0\" is not a nonnegative decimal integer"},
      {"\xd9\xa3", "invalid options: basis state \"\xd9\xa3\" is not a nonnegative decimal integer"},
      {"a\"b", "invalid options: basis state \"a\\\"b\" is not a nonnegative decimal integer"},
      {"1\t2\n", "invalid options: basis state \"1\\t2\\n\" is not a nonnegative decimal integer"},
  };
  for (const auto& c : refused) {
    TalvoError e = error_of([&] { ErasedState::from_decimal(64, c.text); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions) << c.text;
    EXPECT_STREQ(e.what(), c.message);
  }
  // A text that does not parse is refused as such whatever the width.
  EXPECT_EQ(error_of([] { ErasedState::from_decimal(0, "a"); }).kind(), ErrorKind::InvalidOptions);
}

TEST(ErasedState, WidthChecksInOrder) {
  // The rows fix which check wins. Value 1 at width 0 is reported as not fitting, so the fit check
  // runs before the zero-width check. Value 0 needs no bits, passes the fit check and then meets
  // the zero-width error. At width 20000 both pass and the storage limit refuses it.
  const struct {
    std::uint64_t width;
    const char* text;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {8, "256", ErrorKind::UnsupportedBackend,
       "unsupported backend: integer needs 9 bits but the requested state width is 8"},
      {0, "0", ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: a basis state needs at least one bit"},
      {0, "1", ErrorKind::UnsupportedBackend,
       "unsupported backend: integer needs 1 bits but the requested state width is 0"},
      {20000, "1", ErrorKind::UnsupportedBackend,
       "unsupported backend: basis state requires more than 16384 bits"},
  };
  for (const auto& c : cases) {
    TalvoError e = error_of([&] { ErasedState::from_decimal(c.width, c.text); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_STREQ(e.what(), c.message);
  }
  // The largest 8-bit value passes, while 256 in the table above needs a ninth bit.
  EXPECT_EQ(ErasedState::from_decimal(8, "255").word(0), 255u);

  // The integer-to-words guard of the wide storage.
  const BigUint too_wide = BigUint::from_words(std::vector<std::uint64_t>(5, 1));
  // Five words with the value 1 put the top bit at position 4 * 64 = 256, which makes 257 bits,
  // one more than four words can store.
  TalvoError e = error_of([&] { wide_state_from_biguint<4>(too_wide); });
  EXPECT_STREQ(e.what(), "unsupported backend: integer needs 257 bits but this state stores 256 bits");
}

TEST(ErasedState, BigUintRoundTrip) {
  // The zero in the middle must survive the round trip, and the top bit of word 2 gives a length
  // of 2 * 64 + 64 = 192.
  const std::vector<std::uint64_t> words = {5, 0, 0x8000000000000000ull};
  BigUint v = BigUint::from_words(words);
  EXPECT_EQ(v.bit_length(), 192u);
  EXPECT_EQ(v.words(), words);
  ErasedState s = ErasedState::from_biguint(200, v);
  EXPECT_EQ(s.to_biguint(), v);
  // Zero is kept as no words at all, yet it still prints as "0" and not as an empty text.
  EXPECT_EQ(BigUint().bit_length(), 0u);
  EXPECT_TRUE(BigUint().words().empty());
  EXPECT_EQ(BigUint().to_decimal(), "0");
}

TEST(ErasedState, ComplementAndShifts) {
  auto st = [](std::uint64_t width, const std::string& text) {
    return ErasedState::from_decimal(width, text);
  };
  // Within three bits, 101 becomes 010. The complement has to stop at the width, or the unused
  // storage bits would be set as well.
  EXPECT_EQ(st(3, "5").bitwise_not(), st(3, "2"));
  ErasedState all130 = st(130, "0").bitwise_not();
  EXPECT_EQ(all130.width_class(), StateWidthClass::Wide4);
  EXPECT_EQ(all130.to_decimal(), "1361129467683753853853498429727072845823");  // 2^130 - 1

  // Bits pushed past the width are dropped: 9 is 1001, and one step left gives 10010, of which
  // four bits leave 0010, or 2. A shift equal to the width or larger gives zero, up to the largest
  // 64-bit count.
  const struct {
    ErasedState state;
    std::uint64_t shift;
    ErasedState expected;
  } left[] = {
      {st(4, "9"), 1, st(4, "2")},
      {st(4, "9"), 4, st(4, "0")},
      {st(4, "9"), 0, st(4, "9")},
      {st(130, "1"), 129, power_of_two(130, 129)},
      {st(130, "1"), 130, st(130, "0")},
      {st(100, "3"), 200, st(100, "0")},
      {st(128, "3"), 127, power_of_two(128, 127)},
      {st(16384, "1"), 16383, power_of_two(16384, 16383)},
      {st(16384, "1"), ~0ull, st(16384, "0")},
      // the top bit passes the width though it still fits the storage
      {st(300, "7"), 298, ErasedState::bitwise_or(power_of_two(300, 298), power_of_two(300, 299))},
  };
  for (const auto& c : left) {
    ErasedState got = c.state.left_shift(c.shift);
    EXPECT_EQ(got, c.expected) << c.state << " << " << c.shift;
  }

  // The cases aim at word boundaries: 299 - 235 = 64 lands on the lowest bit of word 1. Shifting
  // by 1024, the full size of the sixteen-word storage, must give zero.
  const struct {
    ErasedState state;
    std::uint64_t shift;
    ErasedState expected;
  } right[] = {
      {st(8, "1"), 1, st(8, "0")},
      {power_of_two(300, 299), 235, power_of_two(300, 64)},
      {power_of_two(300, 299), 1024, st(300, "0")},
      {power_of_two(300, 299), ~0ull, st(300, "0")},
      {power_of_two(128, 127), 128, st(128, "0")},
      {power_of_two(128, 127), 63, power_of_two(128, 64)},
  };
  for (const auto& c : right) {
    ErasedState got = c.state.right_shift(c.shift);
    EXPECT_EQ(got, c.expected) << c.state << " >> " << c.shift;
    EXPECT_EQ(got.width_class(), c.state.width_class());
  }

  // Net effect (value * 2^s) mod 2^width, checked by arithmetic on the text.
  const ErasedState seed = st(1000, "123456789012345678901234567890");
  for (std::uint64_t s : {1ull, 64ull, 100ull, 640ull, 901ull, 999ull}) {
    BigUint expected = seed.to_biguint();
    // GMP multiplies by 2^s without a bound, and the next call keeps the remainder modulo 2^1000,
    // which is what the width mask has to reproduce.
    mpz_mul_2exp(expected.get(), expected.get(), s);
    mpz_fdiv_r_2exp(expected.get(), expected.get(), 1000);
    EXPECT_EQ(seed.left_shift(s).to_biguint(), expected) << s;
  }
}

TEST(ErasedState, RemaskAndWidthErrors) {
  WideState<16> stored = ~WideState<16>{};
  // A state whose storage is wider than its width selects: remask moves it to
  // the class of the width.
  ErasedState wide(100, stored);
  ErasedState m = wide.remask();
  EXPECT_EQ(m.width_class(), StateWidthClass::Packed);
  EXPECT_EQ(m, ErasedState::from_decimal(100, "0").bitwise_not());
  // The complement covers the stored bits only, then takes the class of the
  // width: from the packed form it yields 2^128 - 1 in the wide class.
  ErasedState from_packed = ErasedState(130, PackedState{0}).bitwise_not();
  EXPECT_EQ(from_packed.width_class(), StateWidthClass::Wide4);
  EXPECT_EQ(from_packed.to_decimal(), "340282366920938463463374607431768211455");

  // The constructor accepts any width beside any storage; it is remask, the shifts and the
  // complement that raise the width errors.
  EXPECT_EQ(error_of([&] { ErasedState(0, stored).remask(); }).kind(), ErrorKind::InvalidSector);
  TalvoError big = error_of([&] { ErasedState(20000, stored).left_shift(1); });
  EXPECT_STREQ(big.what(), "unsupported backend: basis state requires more than 16384 bits");
  EXPECT_EQ(error_of([&] { ErasedState(0, PackedState{0}).bitwise_not(); }).kind(), ErrorKind::InvalidSector);
}

TEST(ErasedState, BitwiseOperationsNeedTheSameForm) {
  // The literal is 2^130 - 1, all bits set, so "and" returns b, "or" returns a, and "xor" equals
  // the complement of b.
  ErasedState a = ErasedState::from_decimal(130, "1361129467683753853853498429727072845823");
  ErasedState b = power_of_two(130, 129);
  EXPECT_EQ(ErasedState::bitwise_and(a, b), b);
  EXPECT_EQ(ErasedState::bitwise_or(a, b), a);
  EXPECT_EQ(ErasedState::bitwise_xor(a, b), b.bitwise_not());
  EXPECT_EQ(ErasedState::bitwise_and(a, a), a);
  EXPECT_EQ(ErasedState::bitwise_xor(ErasedState::from_decimal(7, "5"), ErasedState::from_decimal(7, "3")),
            ErasedState::from_decimal(7, "6"));

  const char* message = "dimension mismatch: bitwise basis states must have the same logical width";
  // Widths 130 and 131 share the Wide4 class, so the width alone causes this refusal. The next
  // state has the same width but sixteen words, and is refused with the same message.
  ErasedState c = ErasedState::from_decimal(131, "1");
  EXPECT_STREQ(error_of([&] { ErasedState::bitwise_and(a, c); }).what(), message);
  ErasedState same_width_other_class(130, WideState<16>{});
  EXPECT_STREQ(error_of([&] { ErasedState::bitwise_or(a, same_width_other_class); }).what(), message);
  EXPECT_STREQ(error_of([&] { ErasedState::bitwise_xor(c, a); }).what(), message);
}

TEST(ErasedState, Order) {
  auto st = [](std::uint64_t width, const std::string& text) {
    return ErasedState::from_decimal(width, text);
  };
  // Width decides first, so the 5-bit 31 sorts below the 6-bit 0. The pair 2^64 - 1 and 2^64 shows
  // that a higher word outweighs a full lower one.
  const ErasedState ascending[] = {
      st(5, "31"),
      st(6, "0"),
      st(6, "1"),
      ErasedState(6, WideState<4>{}),  // same width, higher class
      st(200, "18446744073709551615"),
      st(200, "18446744073709551616"),
      power_of_two(200, 199),
  };
  // Comparing both orders of each pair, and each state with itself, checks equality and
  // antisymmetry along with the ascending order.
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j)
      EXPECT_EQ(ErasedState::cmp(ascending[i], ascending[j]), i <=> j) << i << " " << j;
}

}  // namespace
}  // namespace talvo
