#pragma once

#include <cstdint>

namespace talvo {

// The CPUs this process may run on (its affinity mask), else the machine's
// hardware threads, else 1.
std::uint64_t usable_cpu_count() noexcept;

}  // namespace talvo
