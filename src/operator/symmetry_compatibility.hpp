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

// IncompatibleSymmetry as above for a plan built beforehand; none: no check.
inline void require_plan_commuting(const TermCheckPlan* plan, std::span<const OperatorSpec> terms) {
  if (plan != nullptr) require_commuting_terms(plan->lattice, terms, plan->symmetries);
}

}  // namespace talvo
