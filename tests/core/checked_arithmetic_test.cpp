/*
 * Pins the edges of the overflow-aware integer helpers and of the memory check built around byte
 * counts. Saturating forms stop at the largest 64-bit value, while checked forms give an empty
 * result instead. The memory cases scale with figures read at run time, so they hold on machines
 * of different sizes.
 */
#include "core/checked_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/memory_limits.hpp"

namespace talvo {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CheckedArithmetic, SaturatesExactlyAtTheTop) {
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  // kMax is odd, so the halves are 2^63 - 1 and 2^63: the sum reaches the top without passing it.
  EXPECT_EQ(saturating_add(kMax / 2, kMax / 2 + 1), kMax);
  EXPECT_EQ(saturating_add(3, 4), 7u);
  EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
  EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
  EXPECT_EQ(saturating_mul(kMax, 0), 0u);
  EXPECT_EQ(checked_add<std::uint64_t>(kMax - 1, 1), kMax);
  EXPECT_FALSE(checked_add<std::uint64_t>(kMax, 1));
  EXPECT_FALSE(checked_mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 32));
  EXPECT_EQ(checked_mul<std::int64_t>(-3, 5), -15);
  // The product would be 2^63, one more than the signed maximum.
  EXPECT_FALSE(checked_mul<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1));
}

TEST(CheckedArithmetic, SaturatingCountOfADouble) {
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(-5.0), 0u);
  EXPECT_EQ(saturating_count(0.99), 0u);
  EXPECT_EQ(saturating_count(11.0), 11u);
  // 2^63 is past the signed range but must still convert exactly.
  EXPECT_EQ(saturating_count(0x1p63), std::uint64_t{1} << 63);
  EXPECT_EQ(saturating_count(0x1p64), kMax);
  EXPECT_EQ(saturating_count(std::numeric_limits<double>::infinity()), kMax);
}

TEST(CheckedArithmetic, HoldableRefusesWhatMemoryCannotHold) {
  const std::uint64_t memory = available_memory_bytes();
  ASSERT_GT(memory, 0u);
  ASSERT_LE(memory, physical_memory_bytes());
  EXPECT_TRUE(holdable(0, 16));
  EXPECT_TRUE(holdable(1024, 16));
  // Half the figure read above, which leaves room for other processes to take memory meanwhile.
  EXPECT_TRUE(holdable(memory / 32, 16));
  // The free memory moves with what other processes hold; twice the
  // figure read above is beyond it.
  EXPECT_FALSE(holdable(memory / 8 + 1, 16));
  EXPECT_FALSE(holdable(physical_memory_bytes() / 16 + 1, 16));
  EXPECT_FALSE(holdable(kMax / 8 + 1, 8));  // the byte count overflows
  std::uint64_t count = 7;
  EXPECT_TRUE(holdable_product(1000, 1000, 16, count));
  EXPECT_EQ(count, 1000000u);
  count = 7;
  EXPECT_FALSE(holdable_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, count));  // overflows
  // The count 2^62 fits, but at 16 bytes each the size is 2^66.
  EXPECT_FALSE(holdable_product(std::uint64_t{1} << 31, std::uint64_t{1} << 31, 16, count));
  // Both refusals left the caller's count as it was.
  EXPECT_EQ(count, 7u);
}

}  // namespace
}  // namespace talvo
