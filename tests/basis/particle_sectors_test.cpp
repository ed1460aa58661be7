/*
 * Checks the enumeration and counting of states with a fixed number of set bits or a fixed sum of
 * digits, including unions of such sectors. Small lists are compared with values worked by hand,
 * and counts are compared with enumerated lists, exact integers and Pascal's triangle. Edge cases
 * sit at the limits of 64-bit counts and 128-bit states. The last test fixes the error kind and
 * text for requests that are invalid, cannot be encoded or are too large to hold.
 */
#include "basis/particle_sectors.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <limits>
#include <optional>
#include <vector>

#include "test_support.hpp"

#include "error/talvo_error.hpp"

namespace talvo {
namespace {

// Widens 64-bit literals to PackedState, since C++ has no 128-bit integer literals. States above
// 64 bits are built with shifts or complements in the tests.
std::vector<PackedState> P(std::initializer_list<unsigned long long> v) {
  return std::vector<PackedState>(v.begin(), v.end());
}

using testing::expect_error;

TEST(ParticleSectors, FixedWeight) {
  EXPECT_EQ(fixed_weight_states(4, true, 2), P({3, 5, 6, 9, 10, 12}));
  // 10 is binary 1010 with bits 1 and 3 set, so its rank is C(1,1) + C(3,2) = 1 + 3 = 4, its
  // position in the list above.
  EXPECT_EQ(combinatorial_rank(10), 4u);
  // With the flag false the count 7 is ignored, and zero sites still have one state, the empty
  // one.
  EXPECT_EQ(fixed_weight_states(0, false, 7), P({0}));
  EXPECT_EQ(fixed_weight_states(5, true, 0), P({0}));
  EXPECT_EQ(fixed_weight_states(5, true, 5), P({31}));
  auto top = fixed_weight_states(128, true, 127);
  ASSERT_EQ(top.size(), 128u);
  // Each of these states has a single clear bit; the largest has it at bit 0, which is all ones
  // minus 1.
  EXPECT_EQ(top.back(), ~static_cast<PackedState>(0) - 1);
  EXPECT_EQ(fixed_weight_states(128, true, 128).front(), ~static_cast<PackedState>(0));
  // Every list is ascending, of binomial size, and ranks to its positions.
  for (std::uint64_t n = 0; n <= 12; ++n) {
    auto states = fixed_weight_states(12, true, n);
    ASSERT_EQ(states.size(), binomial_saturating(12, n));
    for (std::size_t i = 0; i < states.size(); ++i) {
      ASSERT_EQ(combinatorial_rank(states[i]), i);
      if (i > 0) {
        ASSERT_LT(states[i - 1], states[i]);
      }
    }
  }
  auto wide = fixed_weight_states(70, true, 2);
  ASSERT_EQ(wide.size(), 70u * 69 / 2);
  // The largest pair occupies bits 68 and 69, so the enumeration has to work beyond 64 bits.
  EXPECT_EQ(wide.back(), (static_cast<PackedState>(3) << 68));
}

TEST(ParticleSectors, SectorUnions) {
  // The two weights are merged into one ascending list, not appended: 7, with three bits, stands
  // between 4 and 8.
  EXPECT_EQ(fixed_weight_sector_states(4, false, 0, SectorList{1, 3}), P({1, 2, 4, 7, 8, 11, 13, 14}));
  // Duplicates are dropped and the rest sorted. The capacity is inclusive, so 3 is accepted.
  EXPECT_EQ(canonical_particle_sectors({3, 1, 3}, 3, "spin"), (SectorList{1, 3}));
  // In base 3 the digits, lowest first, are 200, 110, 020, 101, 011 and 002, giving 2, 4, 6, 10,
  // 12 and 18.
  EXPECT_EQ(fixed_digit_sum_states(3, 3, true, 2), P({2, 4, 6, 10, 12, 18}));
  EXPECT_EQ(fixed_digit_sum_states(2, 1, true, 0), P({0}));
  EXPECT_EQ(fixed_digit_sum_states(2, 3, false, 0).size(), 9u);
}

TEST(ParticleSectors, DigitSumCountsMatchEnumeration) {
  // The totals run up to sites * (d - 1), the largest digit sum that exists, so both ends with a
  // single pattern are covered.
  for (std::uint64_t d : {2, 3, 4, 7})
    for (std::uint64_t sites : {1, 2, 5})
      for (std::uint64_t total = 0; total <= sites * (d - 1); ++total)
        ASSERT_EQ(fixed_digit_sum_count(sites, d, true, total),
                  fixed_digit_sum_states(sites, d, true, total).size());
  EXPECT_EQ(fixed_digit_sum_count(8, 3, true, 8), 1107u);
}

TEST(ParticleSectors, DigitSumCountRefusesATableItCannotHold) {
  // 2^32 bosons on two sites of 2^40 levels: 2^32 + 1 patterns, counted in
  // closed form instead of two table rows of 128 GiB.
  EXPECT_EQ(fixed_digit_sum_count(2, 1ull << 40, true, 1ull << 32), 4294967297u);
  EXPECT_EQ(fixed_digit_sum_count(2, 5, true, 6), 3u);  // (2,4) (3,3) (4,2)
  // Three sites hold C(2^32 + 2, 2) patterns, just below 2^64, counted
  // without a table of 2^32 entries.
  EXPECT_EQ(fixed_digit_sum_count(3, 1ull << 40, true, 1ull << 32), 9223372043297226753u);
}

TEST(ParticleSectors, DigitSumCountsAreExactBelowTwoToTheSixtyFour) {
  // Python's exact counts (coefficients of (1 + x + ... + x^(d-1))^sites);
  // 2^64 - 1 stands for a count of 2^64 - 1 or more.
  struct Case {
    std::uint64_t sites, d, total, count;
  };
  // The last row uses the symmetry that replaces a digit g by d - 1 - g. The largest sum is 5 *
  // 99999 = 499995, so a total of 400000 has as many patterns as 99995, where no digit can reach
  // its cap.
  const Case cases[] = {
      {41, 3, 41, 2770417140954208377u},                       // above 2^60, below 2^64
      {60, 2, 30, 118264581564861424u},                        // C(60, 30)
      {64, 3, 64, std::numeric_limits<std::uint64_t>::max()},  // about 2.1e29
      {32, 4, 48, 1157402982351003420u},                       // the middle, through the table
      {4, 1ull << 20, 1ull << 21, 768614336400719875u},        // few sites, caps binding
      {5, 100000, 400000, 4166250014583125001u},               // counted at its mirror, 99995
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixed_digit_sum_count(c.sites, c.d, true, c.total), c.count) << c.sites;
}

// Every binomial of up to 128 sites in 128 bits, against Pascal's triangle
// (each entry a sum, checked for overflow); sums of rows for unions, and the
// digit-sum count of two digits, which is the same binomial.
TEST(ParticleSectors, ExactCountsUpTo128SitesMatchPascalsTriangle) {
  // Starts from row 0 and builds each row from the one before. The ends stay 1 from the initial
  // fill, so the loop sets only the inner entries. The largest, C(128, 64), is about 2.4e37 and
  // fits in 128 bits.
  std::vector<unsigned __int128> row{1};
  for (std::uint64_t n = 1; n <= 128; ++n) {
    std::vector<unsigned __int128> next(n + 1, 1);
    for (std::uint64_t k = 1; k < n; ++k)
      ASSERT_FALSE(__builtin_add_overflow(row[k - 1], row[k], &next[k])) << n << " " << k;
    row = std::move(next);
    for (std::uint64_t k = 0; k <= n; ++k) {
      ASSERT_EQ(fixed_weight_sector_count_128(n, true, k, std::nullopt), row[k]) << n << " " << k;
      ASSERT_EQ(fixed_digit_sum_sector_count_128(n, 2, true, k, std::nullopt), row[k]) << n << " " << k;
    }
  }
  // After the loop, row holds the binomials of 128 sites.
  const unsigned __int128 middle = row[62] + row[63] + row[64] + row[65] + row[66];
  EXPECT_EQ(fixed_weight_sector_count_128(128, false, 0, SectorList{62, 63, 64, 65, 66}), middle);
  // A union past 128 bits has no count there.
  SectorList all;
  for (std::uint64_t k = 0; k <= 128; ++k) all.push_back(k);
  // The 129 binomials add up to exactly 2^128, one more than the largest unsigned 128-bit value.
  EXPECT_EQ(fixed_weight_sector_count_128(128, false, 0, all), std::nullopt);
}

TEST(ParticleSectors, Errors) {
  const auto S = ErrorKind::InvalidSector;
  const auto U = ErrorKind::UnsupportedBackend;
  expect_error([] { canonical_particle_sectors({}, 3, "spin"); }, S,
               "invalid Hilbert-space sector: spin particle-sector union must be nonempty");
  expect_error([] { canonical_particle_sectors({4}, 3, "boson"); }, S,
               "invalid Hilbert-space sector: boson particle sector exceeds the local capacity");
  expect_error([] { fixed_weight_states(5, true, 6); }, S,
               "invalid Hilbert-space sector: particle count exceeds site count: 6 particles on 5 sites");
  expect_error([] { fixed_weight_states(128, false, 0); }, U,
               "unsupported backend: a basis of 2^128 = 340282366920938463463374607431768211456 states cannot be "
               "indexed: states are numbered by unsigned 64-bit integers, at most 18446744073709551615 of them; a "
               "particle sector or symmetries make the space smaller");
  expect_error([] { fixed_weight_states(129, true, 1); }, U,
               "unsupported backend: the initial u128 state backend supports at most 128 orbitals");
  expect_error([] { fixed_digit_sum_states(0, 3, true, 0); }, S,
               "invalid Hilbert-space sector: sites and local state count must be positive");
  // A site with one level can hold only the digit 0, so a total of 1 is out of reach.
  expect_error([] { fixed_digit_sum_states(2, 1, true, 1); }, S,
               "invalid Hilbert-space sector: requested occupation exceeds the local spin capacity");
  expect_error([] { fixed_digit_sum_states(81, 3, false, 0); }, U,
               "unsupported backend: mixed-radix state encoding overflow");
  // 3^80 fits in 128 bits and 3^81 does not. The limit applies to the encoding, so even a total of
  // 1, with just 81 states, is refused.
  expect_error([] { fixed_digit_sum_states(81, 3, true, 1); }, U,
               "unsupported backend: mixed-radix state encoding overflow");
  // One level per site never overflows the encoding, because 1^n stays 1, so the site count needs
  // a bound of its own.
  expect_error([] { fixed_digit_sum_states(1ull << 33, 1, true, 0); }, U,
               "unsupported backend: site count is too large");
  // Too large to hold: refused in closed form, nothing allocated.
  expect_error([] { fixed_weight_states(100, true, 50); }, U,
               "unsupported backend: a basis of at least 18446744073709551615 states is too large to hold");
  expect_error([] { fixed_weight_states(100, false, 0); }, U,
               "unsupported backend: a basis of at least 18446744073709551615 states is too large to hold");
  // 4^60 = 2^120 can be encoded, so this request passes the encoding limit and is refused for its
  // number of states.
  expect_error([] { fixed_digit_sum_states(60, 4, true, 90); }, U,
               "unsupported backend: a basis of at least 18446744073709551615 states is too large to hold");
}

}  // namespace
}  // namespace talvo
