#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Address space that `threads` threads running at once may still map in
// this process beyond what it maps now, counted only under an address-space
// limit (0 without one: elsewhere reserved address space is not what runs
// out): each thread's stack, and the heap arena of 64 MiB that the C
// allocator reserves for a thread that allocates while no free arena is left
// (an arena stays with the process once made). Errs on the high side.
std::uint64_t thread_address_space_bytes(std::size_t threads) noexcept;

}  // namespace talvo
