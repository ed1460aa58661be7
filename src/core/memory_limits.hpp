#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvo {

// Bytes of physical memory of this machine (the largest 64-bit value when the
// system cannot tell).
std::uint64_t physical_memory_bytes() noexcept;

// Bytes this process may still allocate, judged now: the smallest of the
// memory the kernel counts as available (MemAvailable), each control
// group's memory limit less its usage, physical memory less what this
// process holds, and the address-space and data-segment limits less what
// the process has mapped against them.
std::uint64_t available_memory_bytes() noexcept;

// Bytes of address space this process has mapped.
std::uint64_t mapped_bytes() noexcept;

// Whether the process has an address-space limit (RLIMIT_AS).
bool address_space_limited() noexcept;

// Advice that names a count or a size is followed at once in the same
// process, whose room may have fallen a little meanwhile (heap blocks an
// earlier call left, page rounding, the host's own allocations): it keeps
// this margin over `bytes` (the room a count is fitted into, or the bytes a
// limit lacks), a thirty-second of them and at least 1 MiB.
std::uint64_t advice_margin(std::uint64_t bytes) noexcept;
// The change that makes `bytes` fit where `available` bytes are left:
// "raise the address-space limit by at least N bytes" under such a limit,
// "free at least N bytes" without one, N the bytes lacking with the margin
// of `bytes` (advice_margin).
std::string room_lacking_advice(std::uint64_t bytes, std::uint64_t available);
// `available` less that margin of it: the room an advised count must fit.
std::uint64_t advised_room(std::uint64_t available) noexcept;
// holdable() against advised_room() of the memory this process may still
// allocate.
bool holdable_as_advised(std::uint64_t count, std::uint64_t element_size) noexcept;

// Whether `count` elements of `element_size` bytes fit an address space at
// all: the byte count neither overflows nor exceeds the largest object size.
bool addressable(std::uint64_t count, std::uint64_t element_size) noexcept;

// Whether `count` elements of `element_size` bytes can be held: the byte
// count neither overflows nor exceeds the address space or the memory this
// process may still allocate.
bool holdable(std::uint64_t count, std::uint64_t element_size) noexcept;

// Whether a x b elements of `element_size` bytes can be held; on success the
// element count is written to `count`.
bool holdable_product(std::uint64_t a, std::uint64_t b, std::uint64_t element_size,
                      std::uint64_t& count) noexcept;

}  // namespace talvo
