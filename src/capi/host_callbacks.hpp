#pragma once

// Adapters that bind host C callbacks to the engine's C++ callables:
//
//   host_operator_32/64      UserOperator around a host operator callback.
//   user_symmetry_map_32/64  SymmetryMap around a host symmetry callback
//                            (for SymmetryReducer::with_map).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "basis/symmetry_map.hpp"
#include "basis/user_basis.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {

// Whether `state` lies outside the local product space of `space` (d^N)
// states; when d^N is past 64 bits (absent) every state lies inside. The
// bound of an absent space is never compared, in whatever form the compiler
// gives the test: the comparison is with a value that is always set.
inline bool outside_space(std::uint64_t state, const std::optional<std::uint64_t>& space) noexcept {
  const std::uint64_t last = space.has_value() ? *space - 1 : UINT64_MAX;
  return state > last;
}

// An operator adapter around a host callback of the 32-bit convention. Each
// call answers one (letter, site, state) and yields at most one image. A null
// callback is refused with InvalidOptions "user operator callback is null"; a
// letter outside ASCII with InvalidOperator naming it. With `space` (d^N),
// an image at or above it is refused with InvalidOperator "user operator
// {letter} returned state {s} outside the local product space of {d^N}
// states"; images inside it that the basis does not hold are dropped by the
// operator builder.
UserOperator host_operator_32(talvo_user_operator_callback_32 callback,
                              std::shared_ptr<const std::vector<std::uint32_t>> arguments, std::int32_t sites,
                              char32_t letter, std::optional<std::uint64_t> space = std::nullopt);
// The same for the 64-bit convention.
UserOperator host_operator_64(talvo_user_operator_callback_64 callback,
                              std::shared_ptr<const std::vector<std::uint64_t>> arguments, std::int32_t sites,
                              char32_t letter, std::optional<std::uint64_t> space = std::nullopt);

// Symmetry map of host symmetry callback number `position` (zero-based) with
// its declared period; the engine keeps its own copy of the arguments. A null
// callback is refused with InvalidOptions "user symmetry callback is null";
// with `space` (d^N), an image at or above it with IncompatibleSymmetry
// "user symmetry {i} returned state {s} outside the local product space of
// {d^N} states"; a phase of 0 with "user symmetry {i} returned zero phase",
// any other but 1 and -1 with "user symmetry {i} returned phase {p} for
// state {s}, not of modulus one: a symmetry's phase is 1 or -1".
SharedSymmetryMap<PackedState> user_symmetry_map_32(talvo_user_symmetry_callback_32 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint32_t> arguments,
                                                    std::uint64_t period,
                                                    std::optional<std::uint64_t> space = std::nullopt);
SharedSymmetryMap<PackedState> user_symmetry_map_64(talvo_user_symmetry_callback_64 callback,
                                                    std::uint64_t position, std::int32_t sites,
                                                    std::vector<std::uint64_t> arguments,
                                                    std::uint64_t period,
                                                    std::optional<std::uint64_t> space = std::nullopt);

}  // namespace talvo::capi
