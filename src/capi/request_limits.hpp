#pragma once

// Limits that requests meet before anything is allocated for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capi/export_requests.hpp"

namespace talvo::capi {

// Worker threads for a batch of `vectors` columns: `threads` when given (0
// is InvalidOptions "execution profiles require at least one rank and one
// thread per rank; the request gave `threads` 0: ..."), otherwise the hardware threads the process may use;
// never more than those hardware threads, max(vectors, 1) nor the runtime's
// 256.
std::size_t worker_threads(std::optional<std::size_t> threads, std::size_t vectors);

// The number of candidate states that registration segments enumerate:
// UnsupportedBackend "the user-basis state count overflows usize" when the
// counts overflow, InvalidSector "user-basis state segments count {} states,
// more than the {} states of the local product space; ..." when they exceed
// the `space` of the lattice (when known), and UnsupportedBackend "the
// user-basis state count {} is too large to hold" when that many states
// cannot be held, so that the list can then be reserved at once.
std::size_t segment_state_total(std::span<const UserStateSegment32> segments,
                                std::optional<std::uint64_t> space);
std::size_t segment_state_total(std::span<const UserStateSegment64> segments,
                                std::optional<std::uint64_t> space);

}  // namespace talvo::capi
