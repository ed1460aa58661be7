/*
 * Counts usable CPUs from the calling thread's affinity mask, with the C++ runtime's figure as
 * fallback.
 */
#include "core/cpu_count.hpp"

#include <sched.h>

#include <thread>

namespace talvo {

std::uint64_t usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  // Reached, for one, when the kernel's CPU mask is larger than cpu_set_t, which makes
  // sched_getaffinity fail.
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace talvo
