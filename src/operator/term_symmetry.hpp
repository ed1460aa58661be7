#pragma once

// Whether a sum of operator terms commutes with lattice symmetries, decided
// from the terms alone (never from basis states).
//
// Every coupling of every term is read as an ordered product of site-local
// matrices. A symmetry moves the factor on site i to site destinations[i]
// and relabels its local values through local_maps[i]; on fermionic sites it
// acts as c_i -> c_{destinations[i]} followed by the local-value map, so an
// odd factor on a destination j picks up (-1) for every relabelled site below
// j of its fermion group. Both the sum and its image are brought to one
// canonical form: products over ascending sites (fermionic reordering signs
// included) of site matrices, each written in a fixed basis that holds the
// identity (the Pauli matrices for two local states, else the matrix units
// E_ab with (a, b) != (d - 1, d - 1)), identity factors left out.
//
// The basis holds only some particle numbers, so the sum and its image need
// agree only there: their difference may be a combination of the identity
// and the uniform number operators of the species whose numbers the basis
// fixes, provided it vanishes on every combination of numbers the basis
// holds (a particle-hole map at half filling turns U n_up n_dn into itself
// plus U (L - N_up - N_dn), which is zero there). Anything else in the
// difference is a break.
//
// Every coefficient carries a bound on its rounding: a small multiple of the
// unit roundoff times the magnitudes of everything summed and multiplied
// into it, as written. A difference above that bound is a break, so a small
// term is measured against the arithmetic that produced it (+1e8, -1e8 and
// +1e-5 on one site leave 1e-5, far above the rounding of 2e8).
//
// The cost grows with the number of couplings and the local dimension, not
// with any basis.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/complex.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {

// The matrix of one letter on one site, row-major, row = value after.
struct LocalLetterMatrix {
  std::uint32_t dimension = 0;
  // Changes the fermion parity of its site (fermionic sites only).
  bool odd = false;
  std::vector<Complex> entries;
};

// One factor of a coupling as the check reads it.
struct TermFactor {
  std::uint64_t site;
  const LocalLetterMatrix* matrix;
};

// A symmetry as it acts on operators, with the name the refusal gives it.
struct TermSymmetry {
  std::string name;
  std::vector<std::uint64_t> destinations;
  // One permutation of the local values per source site; empty: identity.
  std::vector<std::vector<std::uint64_t>> local_maps;
  // The weight the basis gives one application of the symmetry in its
  // sector (exp(-2 pi i k / L) for momentum k, the parity, ...).
  Complex character{1.0, 0.0};
  // What a refusal naming this symmetry goes on to say, after "; " (empty:
  // nothing).
  std::string remedy{};
};

// A particle number: on each of `sites` a local value a counts counts[a].
struct TermSpecies {
  std::vector<std::uint64_t> sites;
  std::vector<std::uint64_t> counts;
};

// The lattice the terms act on and how to read them.
struct TermLattice {
  // Local dimension of every site.
  std::vector<std::uint32_t> dimensions;
  // Fermion group of every site: odd factors of one group anticommute; -1
  // for sites whose factors commute with everything on other sites.
  std::vector<std::int32_t> fermion_groups;
  // Appends the factors of one coupling, in written order (the leftmost
  // acts last): the product's letters, its species boundary when it has
  // exactly one, and the coupling's sites. False when the check cannot read
  // it (an unknown letter, a site outside the lattice, a letter of no
  // definite parity on a fermionic site): the check then gives no verdict
  // and the build reports what is wrong.
  using Reader = std::function<bool(std::span<const char32_t> letters, std::span<const std::uint64_t> splits,
                                    std::span<const std::uint64_t> sites, std::vector<TermFactor>& out)>;
  Reader read;
  // The particle numbers the basis fixes, and every combination of their
  // values it holds (one value per species, in species order). No species:
  // the sum must equal its image outright.
  std::vector<TermSpecies> species;
  std::vector<std::vector<std::uint64_t>> sectors;
};

// Letter matrices of one kind of site, found once per letter by `probe`
// (absent for a letter the basis does not know) and kept at stable
// addresses.
class LetterTable {
 public:
  using Probe = std::function<std::optional<LocalLetterMatrix>(char32_t)>;
  explicit LetterTable(Probe probe) : probe_(std::move(probe)) {}
  const LocalLetterMatrix* find(char32_t letter);

 private:
  Probe probe_;
  std::unordered_map<char32_t, std::unique_ptr<LocalLetterMatrix>> matrices_;
};

// IncompatibleSymmetry "the terms do not commute with {name}" (then
// "; {remedy}" when the symmetry has one) for the first symmetry, in order,
// that changes the sum on the particle numbers held. Gives no verdict
// (returns) when a coupling cannot be read. UnsupportedBackend when the canonical form of
// the sum would exceed 2^20 products (or 2^22 site factors in all).
void require_commuting_terms(const TermLattice& lattice, std::span<const OperatorSpec> terms,
                             std::span<const TermSymmetry> symmetries);

// Whether the symmetries carry the sum into `factors[i]` times itself
// (U_i O U_i^-1 = factors[i] O on the particle numbers held), read as
// above. Absent when a coupling cannot be read; otherwise the position of
// the first symmetry that does not, or `symmetries.size()` when all do.
// UnsupportedBackend as above.
std::optional<std::size_t> first_symmetry_not_carrying(const TermLattice& lattice,
                                                       std::span<const OperatorSpec> terms,
                                                       std::span<const TermSymmetry> symmetries,
                                                       std::span<const Complex> factors);

// Whether the sum equals its adjoint (each coupling's factors reversed,
// each conjugate-transposed, the coefficient conjugated) on the particle
// numbers held, read as above and within the same rounding bounds. Absent
// when a coupling cannot be read or the canonical form would exceed the
// bounds above.
std::optional<bool> terms_are_hermitian(const TermLattice& lattice, std::span<const OperatorSpec> terms);

}  // namespace talvo
