#include "core/load_mappings.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include "core/memory_limits.hpp"
#include "core/parallel.hpp"

namespace talvo {
namespace {

constexpr std::size_t kMaxWorkers = 255;
// What a step maps beyond its nominal bytes, at most: a thread's guard page
// and thread-local blocks, the page the dense library adds to its buffer.
constexpr std::uint64_t kStepSlack = std::uint64_t{64} << 10;

// The mappings a room at load chooses, for `wanted` workers.
struct Choice {
  std::size_t workers;
  bool workspace;
};

Choice choose(std::uint64_t room, std::size_t wanted, bool limited) noexcept {
  if (!limited) {
    // Without an address-space limit the mappings cost no memory until
    // touched: the workspace always, and workers as a quarter of the room
    // holds.
    return {static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room / 4 / kWorkerBytes)), true};
  }
  if (room < kWorkspaceRoomAtLoad) return {0, false};
  // Workers come after the workspace, each from a further four times its
  // bytes.
  const std::uint64_t beyond = (room - kWorkspaceRoomAtLoad) / (4 * kWorkerBytes);
  return {static_cast<std::size_t>(std::min<std::uint64_t>(wanted, beyond)), true};
}

}  // namespace

std::uint64_t load_mapped_bytes(std::size_t workers, std::uint64_t workspace_bytes) noexcept {
  return workers * (kWorkerBytes + kStepSlack) + (workspace_bytes > 0 ? workspace_bytes + kStepSlack : 0);
}

namespace {

// The room a call meets at a room at load of `room`, before anything is
// kept back.
std::uint64_t room_left(std::uint64_t room, std::size_t wanted, std::uint64_t workspace_bytes) noexcept {
  const Choice c = choose(room, wanted, true);
  const std::uint64_t mapped = load_mapped_bytes(c.workers, c.workspace ? workspace_bytes : 0);
  return room > mapped ? room - mapped : 0;
}

// The room kept back under a limit: what the room left at `room` exceeds
// the least room left at any step above it.
std::uint64_t kept_back(std::uint64_t room, std::size_t wanted, std::uint64_t workspace_bytes) noexcept {
  const std::uint64_t here = room_left(room, wanted, workspace_bytes);
  std::uint64_t least = here;
  auto step = [&](std::uint64_t at) {
    if (at > room) least = std::min(least, room_left(at, wanted, workspace_bytes));
  };
  step(kWorkspaceRoomAtLoad);
  for (std::size_t k = 1; k <= wanted; ++k) step(kWorkspaceRoomAtLoad + k * 4 * kWorkerBytes);
  return here - least;
}

}  // namespace

LoadMappings plan_load_mappings(const RoomAtLoad& at_load, std::uint64_t workspace_bytes) noexcept {
  LoadMappings m;
  const Choice c = choose(at_load.room, at_load.wanted_workers, at_load.limited);
  m.workers = c.workers;
  m.dense_workspace = c.workspace && workspace_bytes > 0;
  m.kept_back = at_load.limited ? kept_back(at_load.room, at_load.wanted_workers, workspace_bytes) : 0;
  return m;
}

const RoomAtLoad& room_at_load() noexcept {
  static const RoomAtLoad at_load{available_memory_bytes(), std::min(usable_cpus() - 1, kMaxWorkers),
                                  address_space_limited(), mapped_bytes()};
  return at_load;
}

std::size_t workers_at_load() noexcept { return plan_load_mappings(room_at_load(), 0).workers; }

void keep_back_room(std::uint64_t bytes) noexcept {
  static std::atomic<bool> kept{false};
  if (bytes == 0 || kept.exchange(true)) return;
  // Never touched, never released: address space only.
  (void)::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

}  // namespace talvo
