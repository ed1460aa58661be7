#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace talvo {

// The engine's operator new records, on the calling thread, the size of an
// allocation that failed and what the process could still allocate at that
// moment, so that the answer to a call that ran out of memory can state both.
struct FailedAllocation {
  std::uint64_t bytes;
  std::uint64_t available;
};

// The last allocation of the calling thread that failed, if any since
// `forget_failed_allocation`.
std::optional<FailedAllocation> last_failed_allocation() noexcept;
void forget_failed_allocation() noexcept;
// Makes `failure` the calling thread's last one (a worker's failure handed
// to the thread that waits for its work).
void record_failed_allocation(FailedAllocation failure) noexcept;

// Records a failed allocation of `bytes` and throws std::bad_alloc, as the
// engine's operator new does (for allocators that call malloc themselves).
// `bytes` is 0 for an allocation of a size a library keeps to itself: the
// refusal then states the room that was left.
[[noreturn]] void throw_failed_allocation(std::size_t bytes);

}  // namespace talvo
