#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Address space that is mapped but touched only in part (a library's
// workspace, a thread's stack, an allocator's reserved heap) costs memory
// only where the address space itself is limited.

// `bytes` of such a mapping as the memory it takes from what the process may
// still allocate: the bytes under an address-space limit, 0 without one.
std::uint64_t reserved_address_space(std::uint64_t bytes) noexcept;

// Address space that `threads` threads running at once may still map in
// this process beyond what it maps now, counted only under an address-space
// limit (0 without one: elsewhere reserved address space is not what runs
// out): each thread's stack, and the heap arena of 64 MiB that the C
// allocator reserves for a thread that allocates while no free arena is left
// (an arena stays with the process once made). Errs on the high side.
std::uint64_t thread_address_space_bytes(std::size_t threads) noexcept;

}  // namespace talvo
