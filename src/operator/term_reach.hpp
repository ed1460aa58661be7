#pragma once

#include <span>

#include "basis/packed_basis.hpp"
#include "basis/user_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {

// Refuses what a walk of the terms over the basis would refuse on some
// state, from the terms and the basis alone: a coupling's site past the
// lattice its letter indexes (SiteOutOfRange "site s is outside a lattice
// with n sites": a chain's sites, both species' orbitals of a spinful term
// without a split, a tensor factor's or the photon mode's own sites, a user
// basis's declared sites) and a letter the basis does not know. Every
// coupling is read whole, term by term and coupling by coupling, each part
// from its last letter as the walk applies them, whatever the states: a
// walk that a vanishing factor ends early, or that meets no state, decides
// nothing here. With `builtin_letters` (a build whose particle-conservation
// check is on, which reads the letters first) a letter no built-in basis
// knows is refused in that check's words, "<text>; the built-in bases
// accept [...]"; otherwise, and for a letter another built-in basis knows,
// in the basis's own, "<letter>; this basis accepts [...]".
void refuse_terms_off_lattice(const PackedBasis& basis, std::span<const OperatorSpec> terms,
                              bool builtin_letters = false);
void refuse_terms_off_lattice(const WidePackedBasis& basis, std::span<const OperatorSpec> terms,
                              bool builtin_letters = false);
void refuse_terms_off_lattice(const UserBasis& basis, std::span<const OperatorSpec> terms);

}  // namespace talvo
