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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {

BasisProjector overlap_projector(const PackedBasis& source, const PackedBasis& parent, bool embedding);
// The same for wide spin-1/2 chains, which must have the same number of
// sites.
BasisProjector overlap_projector(const WidePackedBasis& source, const WidePackedBasis& parent, bool embedding);

// The refusals of overlap_projector that the two bases' kinds and lattices
// decide, in its order, without building it (an embedding's source state
// missing from the parent is found only by the build).
void judge_overlap(const PackedBasis& source, const PackedBasis& parent);
void judge_overlap(const WidePackedBasis& source, const WidePackedBasis& parent);

// InvalidOptions (the refusal above) unless the states of the chain `chain`
// are written exactly as the states of `parent` (a chain of the same kind,
// sites and local dimension, reduced or not).
void require_chain_encoding(const PackedBasis& chain, const PackedBasis& parent);

// The amplitude <parent state b | s> of an unreduced state s on the parent's
// states: its reduction image's position and phase / sqrt(orbit size);
// absent when s has no place in the parent.
std::optional<std::pair<std::uint64_t, Complex>> parent_amplitude(const PackedBasis& parent, PackedState s);

// Why two callback-defined bases' states are not matched (the projectors'
// rule: views of one registration, or equal state lists); absent when they
// are, or when either is not a callback-defined chain.
std::optional<std::string> user_registration_mismatch(const PackedBasis& a, const PackedBasis& b);

// Whether the basis keeps one state per symmetry orbit: itself, a tensor
// factor or a photon basis's matter.
bool symmetry_reduced(const PackedBasis& basis);
bool symmetry_reduced(const WidePackedBasis& basis);

// The exact P_t^H (sum of terms) P_s x for every x of the batch, P_s and P_t
// the overlaps of the source and target bases with the unreduced states of
// their lattice: every orbit state a source state stands for is carried by
// the terms, and each image is located in the target by its reduction
// image. The two bases must describe one lattice alike (no encoding is
// translated). Absent for a packed tensor basis (also as a photon basis's
// matter): its flat indices hold only the states of its factors' own
// sectors, not their orbits. Each x must
// have the source's length, else DimensionMismatch "sector-shift state
// dimensions do not match source and target bases".
std::optional<std::vector<std::vector<Complex>>> apply_terms_through_orbits(
    const PackedBasis& source, const PackedBasis& target, std::span<const OperatorSpec> terms,
    const std::vector<std::vector<Complex>>& batch);
std::vector<std::vector<Complex>> apply_terms_through_orbits(const WidePackedBasis& source,
                                                             const WidePackedBasis& target,
                                                             std::span<const OperatorSpec> terms,
                                                             const std::vector<std::vector<Complex>>& batch);

}  // namespace talvo
