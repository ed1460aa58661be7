#include "core/load_mappings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

namespace talvo {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

LoadMappings plan(std::uint64_t room, std::size_t wanted, bool limited = true,
                  std::uint64_t workspace = kDenseWorkspaceBytes) {
  return plan_load_mappings(RoomAtLoad{room, wanted, limited}, workspace);
}

// The room a call meets at a room at load of `room` after the load's
// mappings and what it keeps back.
std::uint64_t call_room(std::uint64_t room, const LoadMappings& m, std::uint64_t workspace = kDenseWorkspaceBytes) {
  const std::uint64_t taken = load_mapped_bytes(m.workers, m.dense_workspace ? workspace : 0) + m.kept_back;
  EXPECT_LE(taken, room) << "the load maps more than its room at " << room;
  return room - std::min(room, taken);
}

// (workers wanted, bytes of the dense library's workspace: 0 for a library
// that maps none here)
class LoadMappingsUnderALimit : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint64_t>> {};

// Rooms at load from nothing to well past every step, at an odd stride so
// that both sides of each step are met: the mappings only grow, the
// reservation fits beside them, and the room left for calls never falls.
TEST_P(LoadMappingsUnderALimit, TheRoomLeftForCallsNeverFalls) {
  const auto [wanted, workspace] = GetParam();
  const std::uint64_t last = kWorkspaceRoomAtLoad + (wanted + 2) * 4 * kWorkerBytes;
  LoadMappings previous = plan(0, wanted, true, workspace);
  std::uint64_t previous_room = call_room(0, previous, workspace);
  EXPECT_EQ(previous_room, 0u);
  for (std::uint64_t room = 1; room <= last; room += kMiB / 2 + 4097) {
    const LoadMappings m = plan(room, wanted, true, workspace);
    const std::uint64_t left = call_room(room, m, workspace);
    ASSERT_LE(m.workers, wanted);
    ASSERT_GE(m.workers, previous.workers) << room;
    ASSERT_GE(m.dense_workspace, previous.dense_workspace) << room;
    ASSERT_GE(left, previous_room) << "at a room at load of " << room;
    previous = m;
    previous_room = left;
  }
  EXPECT_EQ(previous.workers, wanted);
  EXPECT_EQ(previous.dense_workspace, workspace > 0);
  EXPECT_EQ(previous.kept_back, 0u) << "past the last step nothing is kept back";
}

INSTANTIATE_TEST_SUITE_P(Workers, LoadMappingsUnderALimit,
                         ::testing::Combine(::testing::Values(0, 1, 7, 63),
                                            ::testing::Values(kDenseWorkspaceBytes, std::uint64_t{0})));

// The steps themselves: below the workspace's room nothing is mapped, and
// just below it the room stays level at what the step leaves.
TEST(LoadMappings, BelowTheWorkspacesStepTheRoomIsLevel) {
  const LoadMappings at = plan(kWorkspaceRoomAtLoad, 0);
  EXPECT_TRUE(at.dense_workspace);
  EXPECT_EQ(at.workers, 0u);
  const std::uint64_t level = call_room(kWorkspaceRoomAtLoad, at);
  EXPECT_LT(level, kWorkspaceRoomAtLoad - kDenseWorkspaceBytes + kMiB);
  for (std::uint64_t below : {std::uint64_t{1}, kMiB, kDenseWorkspaceBytes / 2}) {
    const std::uint64_t room = kWorkspaceRoomAtLoad - below;
    const LoadMappings m = plan(room, 0);
    EXPECT_FALSE(m.dense_workspace);
    EXPECT_EQ(call_room(room, m), level) << below;
  }
  // Far enough below, nothing is kept back.
  const LoadMappings small = plan(level / 2, 0);
  EXPECT_EQ(small.kept_back, 0u);
  EXPECT_EQ(call_room(level / 2, small), level / 2);
}

TEST(LoadMappings, WithoutALimitNothingIsKeptBack) {
  for (std::uint64_t room : {std::uint64_t{0}, 300 * kMiB, std::uint64_t{64} << 30}) {
    const LoadMappings m = plan(room, 7, false);
    EXPECT_TRUE(m.dense_workspace);
    EXPECT_EQ(m.kept_back, 0u);
    EXPECT_EQ(m.workers, std::min<std::uint64_t>(7, room / 4 / kWorkerBytes));
  }
}

}  // namespace
}  // namespace talvo
