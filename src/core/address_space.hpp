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


}  // namespace talvo
