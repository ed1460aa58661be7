#pragma once

// The sites of a basis read as a product space: which lists of local
// dimensions write its state integers as mixed-radix digits, site 0 the
// least significant.
//
//   chains        site k is the chain's site k (spin, boson, spinless
//                 fermion) or orbital k (spinful fermion: the up orbitals
//                 0 .. L-1, then the down orbitals);
//   photon        site 0 is the photon mode, then the matter's sites (or
//                 the matter as one site);
//   tensor        the last factor's sites first (it is the least
//                 significant), then the factor before it, ...; each
//                 factor either site by site, when it is the whole product
//                 space of its sites, or as one site of its dimension. A
//                 factor's digits are those of its positions, so a spinful
//                 fermion factor lists its down orbitals first.
//   user          the host's integers: the engine does not know their sites.
//
// Public API:
//   local_dimensions_mismatch(basis, dims)   absent when `dims` reads the
//     basis's states site by site (or the basis is a user basis, whose
//     sites the engine cannot check); else a text naming the first entry
//     that differs, with the parent's and the list's value, or saying that
//     the basis is not the whole product space of its sites.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "basis/packed_basis.hpp"

namespace talvo {

std::optional<std::string> local_dimensions_mismatch(const PackedBasis& basis,
                                                     std::span<const std::uint64_t> dims);

}  // namespace talvo
