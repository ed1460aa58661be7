#pragma once

#include <cstdint>

namespace talvo {

// The C library gives a thread the thread-local variables of a library
// loaded with dlopen (the C++ runtime's, the BLAS library's) only when the
// thread first touches them, and ends the process when that allocation
// fails. A thread that runs the engine's work claims them all up front,
// where a shortage can still be answered.

// Bytes the calling thread would still allocate for the thread-local blocks
// of the loaded libraries (0 once they are claimed).
std::uint64_t unclaimed_thread_storage_bytes() noexcept;

// Claims those blocks for the calling thread, and its malloc arena. Returns
// false, claiming nothing, when the memory this process may still allocate
// does not hold them.
bool claim_thread_resources() noexcept;

}  // namespace talvo
