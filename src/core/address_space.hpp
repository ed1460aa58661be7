#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Address space that is mapped but touched only in part (a library's
// workspace) costs memory only where the address space itself is limited.
// The worker threads' stacks and allocator heaps are mapped when the library
// is loaded (core/load_mappings), so no call adds them.

// `bytes` of such a mapping as the memory it takes from what the process may
// still allocate: the bytes under an address-space limit, 0 without one.
std::uint64_t reserved_address_space(std::uint64_t bytes) noexcept;

// The room a call's plan leaves beside its peak for mappings the call can
// do without (the dense library's workspace, which a small tridiagonal
// solve needs only for speed): a plan that passes without counting them
// sets it, and such a mapping is made only within it, so that it never
// takes the room of what the plan counted. Belongs to the calling thread;
// unbounded until a plan sets it, and again once a request begins.
void set_spare_room(std::uint64_t bytes) noexcept;
void reset_spare_room() noexcept;
std::uint64_t spare_room() noexcept;


}  // namespace talvo
