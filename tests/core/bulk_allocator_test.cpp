#include "core/bulk_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "cost_guards.hpp"

namespace talvo {
namespace {

using testing::mapped_bytes;

// A block of a few MiB, as a Krylov run of a mid-sized sector reserves.
constexpr std::size_t kBlockDoubles = 583440;  // 12 vectors of 48620
constexpr std::uint64_t kBlockBytes = kBlockDoubles * sizeof(double);

// Under an address-space limit a block maps what it holds, within a page
// and the allocator's header: an alignment for huge pages would map up to
// 4 MiB more, which the limit counts and the plans do not.
TEST(BulkAllocator, UnderAnAddressSpaceLimitABlockMapsWhatItHolds) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's shadow leaves no room for a limit";
  const std::uint64_t limit = mapped_bytes() + (std::uint64_t{256} << 20);
  const testing::ChildEnd end = testing::run_in_child(
      [] {
        const std::uint64_t before = mapped_bytes();
        BulkVector<double> block(kBlockDoubles);
        block.back() = 1.0;
        const std::uint64_t grown = mapped_bytes() - before;
        EXPECT_GE(grown, kBlockBytes);
        EXPECT_LE(grown, kBlockBytes + (std::uint64_t{64} << 10));
      },
      limit);
  EXPECT_EQ(end.code, 0) << end.how;
}

// Without a limit large blocks stay aligned for huge pages.
TEST(BulkAllocator, WithoutALimitLargeBlocksAreAlignedForHugePages) {
  const testing::ChildEnd end = testing::run_in_child([] {
    BulkVector<double> block(kBlockDoubles);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % (std::uintptr_t{1} << 21), 0U);
  });
  EXPECT_EQ(end.code, 0) << end.how;
}

}  // namespace
}  // namespace talvo
