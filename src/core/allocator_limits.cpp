#include "core/allocator_limits.hpp"

#include <malloc.h>

#include <atomic>

#include "core/memory_limits.hpp"

namespace talvo {
namespace {

// Blocks from this size up are mapped on their own. Smaller blocks share
// the heap, where a block that outlives the call (a model's cache, a freed
// block the thread keeps for reuse) pins every free block below it: the
// heap can only give back its top. So the blocks that may stay there are
// kept small.
constexpr int kMappedBlockBytes = 64 << 10;

std::atomic<bool> threshold_fixed{false};

}  // namespace

AllocatorUnderLimit::AllocatorUnderLimit() noexcept : limited_(address_space_limited()) {
  if (!limited_) return;
  // The heap grows by what is asked, not by a pad beside it that the limit
  // would count too.
  if (!threshold_fixed.exchange(true)) {
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    mallopt(M_TOP_PAD, 0);
    // A free top is given back as soon as it is a page, so that a block
    // whose own mapping the limit refuses cannot take the heap's top
    // instead and stay behind the blocks allocated after it.
    mallopt(M_TRIM_THRESHOLD, 0);
  }
  // The heaps the host's work left before the limit (or before this call)
  // give their free tops back first, so that the first call under a limit
  // meets the room its repetitions do.
  malloc_trim(0);
}

AllocatorUnderLimit::~AllocatorUnderLimit() {
  if (limited_) malloc_trim(0);
}

}  // namespace talvo
