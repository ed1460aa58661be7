#pragma once

// The symmetry-compatibility build check: a sum of terms over a
// symmetry-reduced basis must commute with every symmetry the basis reduces
// by, else its reduced matrix means nothing.
//
// What each basis contributes (its lattice, how its letters act, its
// symmetries as they act on operators):
//   spin chain        momentum (translation T: site i to i + 1, T psi =
//                     exp(+2 pi i k / L) psi) and parity (reflection i to
//                     L - 1 - i)
//   spinless fermions momentum, with the fermionic reordering sign
//   symmetry sectors  every lattice map of the reducer (site permutation,
//                     local-value permutation, fermionic sign), named by its
//                     position among the request's symmetries and by what
//                     it does (translation by s sites, reflection, exchange
//                     of the up and down orbitals, spin inversion, ...)
//   tensor, photon    their factors' symmetries, each acting on its own
//                     factor (the photon mode is fixed)
//   reversed views    the inner basis's
// A basis whose symmetries or letters belong to the host (callback-defined
// user bases, host symmetry maps) is not checked: its terms cannot be read.
// Each chain also names the particle numbers it fixes, so that a sum which
// agrees with its image only on those numbers passes. The check reads the
// terms only (see term_symmetry.hpp); its cost does not depend on the basis
// size.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/packed_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/wide_packed_basis.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_terms.hpp"
#include "operator/term_symmetry.hpp"

namespace talvo {

// The lattice, letters and symmetries of a basis, as the check reads them.
struct TermCheckPlan {
  TermLattice lattice;
  std::vector<TermSymmetry> symmetries;
  // How refusals describe the maps of the basis's sectors: the sites of one
  // species (a spinful chain's orbitals come in two such blocks), what an
  // exchange of the two blocks is, and what exchanging the two local values
  // on every site is.
  std::uint64_t block = 0;
  std::string block_exchange;
  std::string inversion;
  // Letter tables the reader uses, kept alive with the plan.
  std::vector<std::shared_ptr<LetterTable>> tables;
};

// Absent when the check cannot read the basis's terms or symmetries (host
// callbacks). A plan without symmetries has nothing to check.
std::optional<TermCheckPlan> term_check_plan(const PackedBasis& basis);
std::optional<TermCheckPlan> term_check_plan(const WidePackedBasis& basis);
std::optional<TermCheckPlan> term_check_plan(const SpinBasis1D& basis);
std::optional<TermCheckPlan> term_check_plan(const BosonBasis1D& basis);
std::optional<TermCheckPlan> term_check_plan(const SpinlessFermionBasis1D& basis);
std::optional<TermCheckPlan> term_check_plan(const SpinfulFermionBasis1D& basis);
template <typename Chain>
std::optional<TermCheckPlan> term_check_plan(const GeneralBasis<Chain>& basis);

// IncompatibleSymmetry "the terms do not commute with ..." naming the first
// symmetry of the basis the sum breaks.
template <typename Basis>
void require_symmetry_compatible(const Basis& basis, std::span<const OperatorSpec> terms) {
  std::optional<TermCheckPlan> plan = term_check_plan(basis);
  if (plan) require_commuting_terms(plan->lattice, terms, plan->symmetries);
}

// Whether the sum of the terms commutes with every symmetry the basis
// reduces by, by their algebra, as the plan reads them, so that its reduced
// matrix is the sum's block in the sector's orthonormal states. False when
// the terms or the basis cannot be read, or the check's forms would be too
// large.
inline bool terms_commute_on(const TermCheckPlan& plan, std::span<const OperatorSpec> terms) {
  if (plan.symmetries.empty()) return true;
  std::optional<std::size_t> carried;
  try {
    carried = first_symmetry_not_carrying(plan.lattice, terms, plan.symmetries, {});
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::UnsupportedBackend) throw;
    return false;
  }
  return carried && *carried >= plan.symmetries.size();
}

// Whether the matrix of the terms on the basis is Hermitian by their
// algebra alone: the sum equals its adjoint on the particle numbers the
// basis holds (terms_are_hermitian) and commutes with every symmetry the
// basis reduces by, so that its reduced matrix is the sum's. False when
// the terms or the basis cannot be read, or the check's forms would be too
// large.
template <typename Basis>
bool terms_hermitian_on(const Basis& basis, std::span<const OperatorSpec> terms) {
  if constexpr (requires { term_check_plan(basis); }) {
    const std::optional<TermCheckPlan> plan = term_check_plan(basis);
    if (!plan || !terms_commute_on(*plan, terms)) return false;
    return terms_are_hermitian(plan->lattice, terms).value_or(false);
  } else {
    return false;
  }
}

// The check against explicit symmetry maps on the basis's sites (the
// generators of a matrix-valued sector), named "matrix symmetry generator
// {i}": the lattice and the fixed particle numbers are those of `numbers`,
// the particle sector in which the sector lies, so that the allowance of
// the check holds for matrix-valued sectors as for one-dimensional ones.
// Absent when a map is not a lattice map or the basis cannot be read.
std::optional<TermCheckPlan> maps_check_plan(const PackedBasis& numbers,
                                             std::span<const SharedSymmetryMap<PackedState>> maps);
std::optional<TermCheckPlan> maps_check_plan(const WidePackedBasis& numbers,
                                             std::span<const SharedSymmetryMap<ErasedState>> maps);

// How a sum of terms relates the symmetry sectors of two bases of one
// lattice: `carried` when both bases reduce by the same symmetries (in one
// order) and each symmetry U carries the sum into its character ratio times
// itself, U O U^-1 = (chi_target / chi_source) O, on the source's particle
// numbers; the reduced action from one sector into the other is then
// exact. Otherwise `broken` names the first symmetry that does not carry it
// (empty when the two bases reduce differently or cannot be read).
struct SectorChange {
  bool carried = false;
  std::string broken;
};
SectorChange sector_change(const PackedBasis& source, const PackedBasis& target,
                           std::span<const OperatorSpec> terms);
SectorChange sector_change(const WidePackedBasis& source, const WidePackedBasis& target,
                           std::span<const OperatorSpec> terms);

// The terms averaged over the symmetry group of two chains that reduce by
// the same site permutations (no local relabelling, no species boundary in
// the terms): (1/|G|) sum_g conj(chi_t(g)) chi_s(g) U_g O U_g^-1, couplings
// on equal sites merged and those that cancel to rounding dropped. Between
// the two sectors it acts as the terms do, and it carries the source's
// characters into the target's, so acting on representatives alone is
// exact with it. Absent when the bases do not qualify, the group exceeds
// 4096 elements or the average 2^22 couplings.
std::optional<std::vector<OperatorSpec>> sector_averaged_terms(const PackedBasis& source,
                                                               const PackedBasis& target,
                                                               std::span<const OperatorSpec> terms);
std::optional<std::vector<OperatorSpec>> sector_averaged_terms(const WidePackedBasis& source,
                                                               const WidePackedBasis& target,
                                                               std::span<const OperatorSpec> terms);

// IncompatibleSymmetry as above for a plan built beforehand; none: no check.
inline void require_plan_commuting(const TermCheckPlan* plan, std::span<const OperatorSpec> terms) {
  if (plan != nullptr) require_commuting_terms(plan->lattice, terms, plan->symmetries);
}

}  // namespace talvo
