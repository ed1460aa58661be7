#pragma once

// What a basis request costs before anything is built: its number of states
// (counted exactly where the request decides it without listing a state,
// else a lower bound), the bytes its basis holds once built, the bytes its
// build holds besides while it runs, and the width of its states. Every
// figure comes from the request alone (and, for a user basis, the
// registered basis it names).

#include <cstdint>

#include "capi/basis_request.hpp"

namespace talvo::capi {

struct BasisEstimate {
  // The number of basis states when `exact`; otherwise a lower bound (0 when
  // nothing better is known).
  std::uint64_t dimension = 0;
  bool exact = false;
  // The states the basis is chosen from before any symmetry reduction (its
  // particle sector), so an upper bound on `dimension`; saturated when
  // unknown. A lower bound of 0 says nothing of emptiness: only an exact
  // count does.
  std::uint64_t parent = 0;
  // Bytes the built basis holds, and bytes its build holds besides until it
  // ends.
  std::uint64_t held_bytes = 0;
  std::uint64_t build_bytes = 0;
  // Bits of the widest state (a listing's digits follow from it).
  std::uint64_t state_bits = 128;
};

// The estimate of a request whose basis checks have passed (a request its
// builders refuse may answer anything). `packed`: the basis is built in
// packed states whatever the request's width (the one-shot solve).
BasisEstimate estimate_basis(const BasisRequest& request, bool packed = false);

// Bytes a matrix-valued sector's column entry holds: a state and an
// amplitude, in a column that grows by doubling.
inline constexpr std::uint64_t kMatrixSectorEntryBytes = 2 * 32;

// The most column entries a matrix-valued sector of `request` holds over a
// parent of `parent_states` states (0 for a request without one).
std::uint64_t matrix_sector_entries(const BasisRequest& request, std::uint64_t parent_states);

// Bytes one listed state of `bits` bits costs in a listing: its decimal
// text held as a string, and again in the answer's JSON.
std::uint64_t listed_state_bytes(std::uint64_t bits);

}  // namespace talvo::capi
