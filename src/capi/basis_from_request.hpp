#pragma once

#include <string_view>

// Bases from basis requests: a PackedBasis for every request whose states
// fit 128 bits, a WidePackedBasis for wider spin one-half chains, and the
// matrix-valued symmetry sectors (a parent basis with the sector's columns).
// Each builder refuses the combinations of fields it cannot honour, in a
// fixed order, before anything is enumerated.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "basis/erased_state.hpp"
#include "basis/matrix_symmetry.hpp"
#include "basis/packed_basis.hpp"
#include "basis/symmetry_reducer.hpp"
#include "basis/wide_packed_basis.hpp"
#include "capi/basis_request.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::capi {

// The refusal of a matrix-valued symmetry sector where only bases of orbit
// representatives are built.
inline constexpr std::string_view kMatrixSectorsProjected =
    "matrix-valued symmetry sectors materialize as projected operator models";

using PackedSymmetryReducer = SymmetryReducer<PackedState>;

// Where a request's basis lives: a matrix-valued sector or a plain basis,
// over packed or wide states. Only spin requests are ever wide; the width
// test's failures (too many bits, fewer than two local states) are thrown.
struct BasisStorage {
  bool matrix_sector = false;
  bool wide = false;
};
BasisStorage basis_storage(const BasisRequest& request);

// The packed basis of a request. An outer reducer stands in for the
// request's own symmetry generators (a copy shares its orbit cache); tensor,
// photon and user requests refuse one.
PackedBasis build_basis_with_reducer(
    const BasisRequest& request, const std::optional<PackedSymmetryReducer>& outer_reducer = std::nullopt);

// The basis of a request without its states: every check its build makes,
// in the build's order (whether the states can be held only when `sized`),
// and no state listed. Its sites, letters, particle sectors and symmetries
// judge terms as the built basis would. Absent for a user basis, which is
// registered already and whose letters the host reads (a handle that is
// not registered is refused as the build refuses it).
std::optional<PackedBasis> shell_basis(const BasisRequest& request, bool sized);

// The shell (as shell_basis, without the tests of whether the states can be
// held) of the basis that `build_basis_with_reducer` builds with that outer
// reducer.
PackedBasis shell_basis_with_reducer(const BasisRequest& request, const PackedSymmetryReducer& outer_reducer);

// The packed basis of a request built without the tests of whether its
// states can be held: for a chain that lists no state (each state its own
// index), which costs nothing to build whatever its size.
PackedBasis build_unsized_basis(const BasisRequest& request);

// Makes the refusals a request earns from its fields alone, in the order its
// build makes them, without listing any state: every chain's maps, then
// each part's fields and its builder's checks (a tensor's factor count after
// its factors', a photon's cutoff after its matter's).
void check_basis_request(const BasisRequest& request);

// The refusals a term earns on a tensor or photon request from its text
// alone, with the texts its build gives (a photon term's one split, a
// tensor term's one part a factor, a part on a photon factor or on a tensor
// matter), then what each coupling's walk refuses (its arity, and each
// part's sites and letters on its factor's shell), before the basis is
// built. Terms without couplings, which no build reads, pass; so does every
// term on any other request.
void check_composite_term_forms(const BasisRequest& request, std::span<const OperatorSpec> terms);

// The number of states of a request's packed basis where it follows from
// the request alone, without enumerating anything: chains without general
// symmetries (their closed-form counts; momentum and parity sectors by their
// characters), and tensor products and photon couplings (without a
// total-excitation sector) of such, whether or not a factor could be held.
// Absent for every other request and for requests that their builders
// refuse, which then report it themselves.
std::optional<std::uint64_t> closed_form_dimension(const BasisRequest& request);

// Bytes per state of a photon-matter basis: a state in the list and its
// index's slots (a power of two at least twice the states, so at most four
// to a state).
inline constexpr std::uint64_t kPhotonStateBytes = sizeof(PackedState) + 4 * sizeof(std::uint64_t);

// Refuses a tensor or photon request whose dimension, known from its factors
// alone, is too large for an operator's offsets and one state vector
// (DimensionMismatch "operator of shape (n, n) is too large to hold: ..."
// with the bytes, the memory left and the way on), before any factor is
// built. Other requests pass.
void refuse_unholdable_composite(const BasisRequest& request);

// A tensor or photon basis of 2^64 states or more (counted from factors of
// closed form) is refused as one that cannot be indexed, with its size in
// decimal up to 2^128 and as "more than 2^128" past it (in work linear in
// the factors).
void refuse_unindexable_composite(const BasisRequest& request);

// The wide basis of a spin one-half request of more than 128 bits, and its
// shell (as shell_basis).
WidePackedBasis build_wide_basis(const BasisRequest& request);
WidePackedBasis wide_shell_basis(const BasisRequest& request, bool sized);

// Whether each symmetry repeats an earlier one of the list exactly (the
// same maps and sector), found by hashing in one pass: a repeat adds
// nothing to the group or to the sector's characters, so what the list
// generates is read from its first copies alone.
std::vector<bool> repeated_symmetries(const std::vector<SymmetryRequest>& symmetries);

// The reducer of lattice symmetries over `sites` sites of `local_dimension`
// local states (fermionic: with the reordering sign), one generator per
// request in order, repeats left out (each keeps its number in the list).
PackedSymmetryReducer runtime_symmetry_sector(std::uint64_t sites, std::uint64_t local_dimension,
                                              bool fermionic, const std::vector<SymmetryRequest>& symmetries);

// A copy of the request without momentum, parity, symmetries and matrix
// symmetry; with `drop_particle_sectors` also without its particle counts
// and sectors. Tensor, photon and user requests come back unchanged.
BasisRequest without_runtime_symmetries(BasisRequest request, bool drop_particle_sectors);

// A matrix-valued sector: the basis its columns are written over, the
// columns, and the particle sector of the request (its counts kept, its
// symmetries dropped) in which the columns lie.
template <class Basis, class State>
struct MatrixSector {
  Basis parent;
  MatrixSymmetrySubspace<State> subspace;
  Basis numbers;
};

// The matrix-valued sector of a chain request: its particle sector (the
// chain with the request's counts, without its symmetries) as the parent,
// or the unrestricted chain when the columns reach states of other counts,
// and the sector's columns over it.
MatrixSector<PackedBasis, PackedState> matrix_symmetry_subspace(const BasisRequest& request);

// The same for a wide spin request; the parent is the wide basis of exactly
// the states the columns touch.
MatrixSector<WidePackedBasis, ErasedState> wide_matrix_symmetry_subspace(const BasisRequest& request);

// The smallest state of a chain request's particle sector, the first column
// of its build. Absent for the other requests.
std::optional<PackedState> smallest_chain_state(const BasisRequest& request);

// The refusals a packed chain's matrix-valued sector makes on the orbit of
// its particle sector's smallest state (MatrixSymmetryReducer::probe),
// before the sector is listed: a group beyond the closure limit is refused
// at its first orbit. Other requests pass.
void probe_matrix_symmetry(const BasisRequest& request);

// The lattice maps of a chain request's matrix-valued sector, in generator
// order, over packed or width-erased states.
std::vector<SharedSymmetryMap<PackedState>> matrix_symmetry_maps(const BasisRequest& request);
std::vector<SharedSymmetryMap<ErasedState>> wide_matrix_symmetry_maps(const BasisRequest& request);

}  // namespace talvo::capi
