#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// What the engine maps once, when it is loaded, and keeps: its worker
// threads (a stack and a malloc arena each) and the dense library's
// workspace. How much of it is mapped follows the room the process has at
// load (the memory it may still allocate then, the address-space limit
// included), judged once before any of it is mapped; no call maps any of it
// afterwards under an address-space limit, so identical calls meet the same
// room.
//
// Under an address-space limit each of these mappings is a step: a higher
// limit maps one more worker or the workspace, and leaves the calls less
// room than a limit just below it would. So that the room left for calls
// never falls as the limit rises, a limit below a step keeps back, as an
// untouched reservation, the part of its room that the step would take at
// the step's own limit: the room then stays level up to the step and rises
// again past it.

// Address space one worker takes beyond its share of the work: its stack,
// and the malloc arena glibc reserves for a thread that allocates (64 MiB
// on 64-bit builds).
inline constexpr std::uint64_t kWorkerStackBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kWorkerArenaBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kWorkerBytes = kWorkerStackBytes + kWorkerArenaBytes;

// Bytes of the workspace the dense library maps for a caller (its buffer
// size on 64-bit builds).
inline constexpr std::uint64_t kDenseWorkspaceBytes = std::uint64_t{128} << 20;

// The room at load from which the workspace is mapped under an
// address-space limit: it then takes at most half of it.
inline constexpr std::uint64_t kWorkspaceRoomAtLoad = 2 * kDenseWorkspaceBytes;

// What the process offers when the library is loaded.
struct RoomAtLoad {
  // The memory it may still allocate (core/memory_limits).
  std::uint64_t room = 0;
  // Workers it would take: one per usable CPU beside the calling thread.
  std::size_t wanted_workers = 0;
  // Whether it has an address-space limit.
  bool limited = false;
  // The address space it had mapped.
  std::uint64_t mapped = 0;
};

struct LoadMappings {
  // Worker threads the pool starts.
  std::size_t workers = 0;
  // Whether the dense library's workspace is mapped at load.
  bool dense_workspace = false;
  // Bytes of address space kept back, untouched, under an address-space
  // limit (0 without one).
  std::uint64_t kept_back = 0;
};

// What is mapped at load from `at_load`, where the dense library maps a
// workspace of `workspace_bytes` (0: a library that maps none here).
LoadMappings plan_load_mappings(const RoomAtLoad& at_load, std::uint64_t workspace_bytes) noexcept;

// The bytes such mappings take at most, counted generously (a thread's
// guard page and thread-local blocks, the page the dense library adds).
std::uint64_t load_mapped_bytes(std::size_t workers, std::uint64_t workspace_bytes) noexcept;

// The process at load: judged on the first call (which the pool's start
// makes, before anything of the above is mapped), the same on every later
// call.
const RoomAtLoad& room_at_load() noexcept;

// The workers the pool starts (they do not depend on the workspace).
std::size_t workers_at_load() noexcept;

// Maps a reservation of `bytes` (a plan's `kept_back`), once; called when
// the workers and the workspace are in place.
void keep_back_room(std::uint64_t bytes) noexcept;

}  // namespace talvo
