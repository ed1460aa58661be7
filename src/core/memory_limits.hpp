#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Bytes of physical memory of this machine (the largest 64-bit value when the
// system cannot tell). Allocations beyond it cannot be held and are refused
// before they are attempted.
std::uint64_t physical_memory_bytes() noexcept;

// Whether `count` elements of `element_size` bytes can be held: the byte
// count neither overflows nor exceeds the address space or physical memory.
bool holdable(std::uint64_t count, std::uint64_t element_size) noexcept;

// Whether a x b elements of `element_size` bytes can be held; on success the
// element count is written to `count`.
bool holdable_product(std::uint64_t a, std::uint64_t b, std::uint64_t element_size,
                      std::uint64_t& count) noexcept;

}  // namespace talvo
