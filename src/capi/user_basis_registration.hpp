#pragma once

// Registration of a callback-defined basis: candidate states (listed, walked
// with the host's next-state callback, or the whole product space), the
// host's pre-check filter, one host operator binding per allowed letter, the
// unreduced (constrained) basis and the basis reduced by the host's symmetry
// callbacks (primary), kept under a new "user:<n>" handle.
//
// Every callback runs on the calling thread and no lock is held while host
// code runs; the registry's writer lock is taken only to insert the result.
// A failure registers nothing.

#include <cstddef>
#include <cstdint>

#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {

// Bytes a registered basis holds for each accepted state: the state and
// its index, and with symmetries the reduction's tables.
std::uint64_t user_basis_state_bytes(bool symmetric);

// `symmetries` is read only after `symmetry_count` has been checked against
// the request's symmetry list; a null element is refused before any callback
// runs. `next_state` and `pre_check` may be null.
UserBasisResult build_user_basis_32(const UserBasis32RegistrationRequest& request,
                                    talvo_user_operator_callback_32 op,
                                    talvo_next_state_callback_32 next_state,
                                    talvo_pre_check_callback_32 pre_check,
                                    const talvo_user_symmetry_callback_32* symmetries,
                                    std::size_t symmetry_count);
UserBasisResult build_user_basis_64(const UserBasis64RegistrationRequest& request,
                                    talvo_user_operator_callback_64 op,
                                    talvo_next_state_callback_64 next_state,
                                    talvo_pre_check_callback_64 pre_check,
                                    const talvo_user_symmetry_callback_64* symmetries,
                                    std::size_t symmetry_count);

}  // namespace talvo::capi
