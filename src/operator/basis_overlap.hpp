#pragma once

// The projector between two packed bases as their true overlap matrix:
// entry (b, a) = <parent state b | source state a>, each state being the
// vector it stands for in the unreduced space of its lattice (a
// representative of a symmetry sector stands for its orbit, phase /
// sqrt(orbit size) on each orbit state).
//
// States are located through the bases' own encodings, never by position:
//   chains        the source's states, expanded over its unreduced carrier
//                 (the particle sector before reduction), are looked up in
//                 the parent by its reduction image; both must be chains of
//                 one kind on the same number of sites (spins of one spin;
//                 bosons may differ in their cutoff, occupations above the
//                 parent's cutoff having no overlap);
//   photon        matter as a chain, the photon number kept (a number above
//                 the parent's cutoff has no overlap);
//   tensor        the Kronecker product of the factors' overlaps, factor by
//                 factor (first factor most significant);
//   user          two callback bases over the same accepted states.
// Anything else is refused (InvalidOptions naming what differs).
//
// With `embedding` each source state goes to the parent position of the
// same physical state with amplitude 1 (StateNotInBasis when the parent
// lacks it), under the same encoding rules.

#include <cstdint>
#include <optional>
#include <utility>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "operator/basis_projector.hpp"

namespace talvo {

BasisProjector overlap_projector(const PackedBasis& source, const PackedBasis& parent, bool embedding);
// The same for wide spin-1/2 chains, which must have the same number of
// sites.
BasisProjector overlap_projector(const WidePackedBasis& source, const WidePackedBasis& parent, bool embedding);

// InvalidOptions (the refusal above) unless the states of the chain `chain`
// are written exactly as the states of `parent` (a chain of the same kind,
// sites and local dimension, reduced or not).
void require_chain_encoding(const PackedBasis& chain, const PackedBasis& parent);

// The amplitude <parent state b | s> of an unreduced state s on the parent's
// states: its reduction image's position and phase / sqrt(orbit size);
// absent when s has no place in the parent.
std::optional<std::pair<std::uint64_t, Complex>> parent_amplitude(const PackedBasis& parent, PackedState s);

}  // namespace talvo
