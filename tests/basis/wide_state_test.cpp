/*
 * Checks the fixed-width bit container against expectations worked out separately: shifts against
 * a slow bit-by-bit model, ordering and bit queries against hand-set words, then range errors and
 * masks. The template argument counts 64-bit words, with word 0 the lowest, so position p is bit p
 * % 64 of word p / 64.
 */
#include "basis/wide_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace talvo {
namespace {

template <std::size_t N>
WideState<N> random_state(std::mt19937_64& rng) {
  WideState<N> s;
  for (auto& w : s.words) w = rng();
  return s;
}

// Reference shift, one bit at a time.
template <std::size_t N>
WideState<N> shift_bits(const WideState<N>& s, std::uint64_t shift, bool left) {
  WideState<N> out;
  for (std::uint64_t p = 0; p < WideState<N>::kBits; ++p) {
    std::uint64_t from;
    if (left) {
      if (p < shift) continue;
      from = p - shift;
    } else {
      // Compares with kBits - p, not p + shift, because the sum could wrap for shifts near 2^64.
      // With 256 bits and shift 56, p = 199 reads bit 255 and p = 200 is skipped.
      if (shift >= WideState<N>::kBits - p) continue;
      from = p + shift;
    }
    if (s.test(from)) out.set(p);
  }
  return out;
}

template <std::size_t N>
void check_shifts_against_bitwise_reference() {
  // A fixed seed per width makes a failing trial repeatable.
  std::mt19937_64 rng(17 + N);
  const std::uint64_t bits = WideState<N>::kBits;
  // The values sit on both sides of word boundaries and of the width. The last one, 2^64 - 64, is
  // a whole number of words but far past any width here.
  const std::uint64_t shifts[] = {0,        1,        63,        64,        65,       127,
                                  128,      129,      bits - 65, bits - 64, bits - 1, bits,
                                  bits + 1, 1u << 20, ~0ull,     ~0ull - 63};
  for (int trial = 0; trial < 3; ++trial) {
    const WideState<N> s = random_state<N>(rng);
    for (std::uint64_t shift : shifts) {
      SCOPED_TRACE(testing::Message() << "N=" << N << " shift=" << shift);
      EXPECT_EQ(s.shifted_left(shift), shift_bits(s, shift, true));
      EXPECT_EQ(s.shifted_right(shift), shift_bits(s, shift, false));
    }
  }
}

TEST(WideState, ShiftsMatchBitwiseReferenceAndVanishAtTheWidth) {
  check_shifts_against_bitwise_reference<4>();
  check_shifts_against_bitwise_reference<16>();
  check_shifts_against_bitwise_reference<64>();
  check_shifts_against_bitwise_reference<256>();
}

TEST(WideState, NumericOrderDecidedByTopWord) {
  WideState<4> below_2_64;  // 2^64 - 1
  below_2_64[0] = ~0ull;
  WideState<4> two_64;
  two_64[1] = 1;
  EXPECT_LT(below_2_64, two_64);
  EXPECT_EQ(WideState<4>::cmp(two_64, two_64), std::strong_ordering::equal);

  WideState<4> top;
  top[3] = 1;
  // low_all ends up as 2^192 - 1, one below top = 2^192, so a comparison starting at the low word
  // would get it wrong.
  WideState<4> low_all = below_2_64;
  low_all[1] = low_all[2] = ~0ull;
  EXPECT_GT(top, low_all);
  EXPECT_EQ(WideState<4>::cmp(low_all, top), std::strong_ordering::less);
}

TEST(WideState, BitAccessAndRange) {
  WideState<16> s;
  s.set(0);
  s.set(1023);
  s.flip(64);
  EXPECT_TRUE(s.test(0));
  EXPECT_TRUE(s.test(64));
  EXPECT_TRUE(s.test(1023));
  EXPECT_EQ(s[15], 1ull << 63);
  EXPECT_EQ(s.popcount(), 3u);
  EXPECT_EQ(s.bit_length(), 1024u);
  s.clear(1023);
  s.flip(64);
  EXPECT_EQ(s.bit_length(), 1u);

  // 1024 is the first position past 16 words.
  for (std::uint64_t p : {1024ull, 5000ull, ~0ull}) {
    try {
      s.set(p);
      FAIL() << "position " << p << " accepted";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SiteOutOfRange);
      EXPECT_EQ(e.site(), p);
      EXPECT_EQ(e.sites(), 1024u);
    }
  }
  EXPECT_THROW((void)WideState<256>{}.test(16384), TalvoError);
}

TEST(WideState, MaskKeepsBitsBelowWidth) {
  WideState<4> all = ~WideState<4>{};
  EXPECT_EQ(all.masked(0), WideState<4>{});
  // 130 bits are two full words plus two bits; 128 below ends exactly on a word boundary.
  EXPECT_EQ(all.masked(130).popcount(), 130u);
  EXPECT_EQ(all.masked(130).bit_length(), 130u);
  EXPECT_EQ(all.masked(128).bit_length(), 128u);
  EXPECT_EQ(all.masked(1000), all);
}

}  // namespace
}  // namespace talvo
