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
//                 space of its sites, or as one site of its dimension; a
//                 nested tensor as written in the request, so also as one
//                 site of its dimension. A factor's digits are those of its
//                 positions, so a spinful fermion factor lists its down
//                 orbitals first. Factors are named as the request wrote
//                 them ("factors[1].factors[0]" inside a nested tensor).
//   user          the host's integers: the engine does not know their sites.
//
// Fermion orbitals keep their chain's Jordan–Wigner order (spinful: the up
// orbitals, then the down ones) and occupations: a digit read from the
// positions of a reversed fermion basis is 1 for the empty orbital.
//
// Public API:
//   local_dimensions_mismatch(basis, dims)   absent when `dims` reads the
//     basis's states site by site (or the basis is a user basis, whose
//     sites the engine cannot check); else a text naming the first entry
//     that differs, with the parent's and the list's value, or saying that
//     the basis is not the whole product space of its sites.
//   site_readings(basis, dims)   for a `dims` that reads the basis, what
//     each entry stands for: a digit of no fermion orbital, one orbital
//     (its chain, Jordan–Wigner place and occupation), or several orbitals
//     at once; or the host-defined part that hides the sites.
//   BasisSites(basis)   the same two readings from the sites of a basis
//     read once, a value of one node per site that outlives the basis (a
//     model whose operators were built on a basis keeps it); and whether
//     the basis holds a fermion chain anywhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "basis/packed_basis.hpp"

namespace talvo {

std::optional<std::string> local_dimensions_mismatch(const PackedBasis& basis,
                                                     std::span<const std::uint64_t> dims);

struct EntryReading {
  enum class Kind { Digit, Orbital, Orbitals };
  Kind kind = Kind::Digit;
  // For an orbital: its fermion chain (numbered within the basis), its place
  // in the chain's Jordan–Wigner order, and whether a digit of 1 is empty.
  std::uint64_t chain = 0;
  std::uint64_t rank = 0;
  bool empty_at_one = false;
  // The site, orbital or part of the basis the entry stands for.
  std::string what;
};

struct SiteReadings {
  // One per entry of `dims`; empty when `hidden` is set.
  std::vector<EntryReading> entries;
  // A host-defined part inside the basis (a factor, the matter of a photon)
  // whose sites the engine does not know. A user basis itself is read as its
  // host's digits, without orbitals.
  std::optional<std::string> hidden;
};

// `dims` must read the basis (local_dimensions_mismatch answered nothing);
// InternalState otherwise.
SiteReadings site_readings(const PackedBasis& basis, std::span<const std::uint64_t> dims);

// The sites of a basis, read once. Copies share the reading.
class BasisSites {
 public:
  explicit BasisSites(const PackedBasis& basis);

  std::optional<std::string> local_dimensions_mismatch(std::span<const std::uint64_t> dims) const;
  SiteReadings readings(std::span<const std::uint64_t> dims) const;
  // A fermion chain in the basis: the chain itself, a factor, the matter of
  // a photon (also beside a host-defined part).
  bool holds_fermions() const noexcept;

 private:
  struct Read;
  std::shared_ptr<const Read> read_;
};

}  // namespace talvo
