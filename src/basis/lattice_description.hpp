#pragma once

// What a basis encodes, apart from which states it keeps: the lattice of
// every chain (kind, sites, local dimension), the factors of a tensor basis,
// the matter and cutoff of a photon basis. Sectors, symmetry reduction and
// state order are left out, so two sectors of one lattice describe alike
// and a state of one is a state of the other (or of neither) with the same
// meaning. Cross-basis operations compare these texts.
//
// Public API:
//   lattice_description(basis)   a readable text such as "spin chain of 4
//     sites (spin 1/2)" or "tensor of (boson chain of 2 sites (3 states per
//     site); spin chain of 1 site (spin 1/2))". A tensor nested as a photon's
//     matter also names its factor dimensions: its states are flat indices,
//     so two such tensors encode alike only with equal factor dimensions.
//   require_same_lattice(a, b)   InvalidOptions naming both descriptions
//     (each cut as core/quoted_text.hpp's shown_text cuts a long text)
//     unless they are equal.

#include <string>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "core/quoted_text.hpp"

namespace talvo {

std::string lattice_description(const PackedBasis& basis);
std::string lattice_description(const WidePackedBasis& basis);

// Whether a state integer names a state of the basis's lattice (every site
// within its local dimension, a tensor index below the product's
// dimension), whatever sector the basis keeps. Host-defined (user) states
// are the host's to judge: always true.
bool lattice_holds(const PackedBasis& basis, PackedState state);

// Whether every tensor nested below a photon basis lists the same factor
// states in both bases (their flat indices then mean the same states).
bool same_nested_tensor_states(const PackedBasis& a, const PackedBasis& b);
inline bool same_nested_tensor_states(const WidePackedBasis&, const WidePackedBasis&) { return true; }

template <typename Basis>
void require_same_lattice(const Basis& a, const Basis& b) {
  const std::string left = lattice_description(a);
  const std::string right = lattice_description(b);
  if (left != right)
    throw TalvoError::invalid_options(
        "cross-basis operations require two bases of the same lattice and state encoding: " + shown_text(left) +
        " and " + shown_text(right));
  if (!same_nested_tensor_states(a, b))
    throw TalvoError::invalid_options(
        "cross-basis operations require the same tensor matter in both photon bases: its states are flat "
        "indices over the factors' own sectors");
}

}  // namespace talvo
