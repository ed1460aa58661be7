#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Bytes of physical memory of this machine (a very large number when the
// system cannot tell). Allocations beyond it cannot be held and are refused
// before they are attempted.
std::uint64_t physical_memory_bytes() noexcept;

// Whether `count` elements of `element_size` bytes can be held: the byte
// count neither overflows nor exceeds physical memory.
bool holdable(std::uint64_t count, std::size_t element_size) noexcept;

// Whether a x b elements of `element_size` bytes can be held; on success the
// element count is written to `count`.
bool holdable_product(std::uint64_t a, std::uint64_t b, std::size_t element_size,
                      std::uint64_t& count) noexcept;

// rows x cols, when a dense complex matrix of that shape can be held; else
// DimensionMismatch "dense matrix of shape (rows, cols) is too large to hold".
std::uint64_t checked_dense_count(std::uint64_t rows, std::uint64_t cols);

}  // namespace talvo
