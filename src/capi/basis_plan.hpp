#pragma once

// Basis plans: a basis request kept together with the symmetry reducer of
// its lattice symmetries, without building the reduced basis. Every command
// on a plan, and every model materialised from it, traces orbits through the
// reducer's one shared cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "basis/packed_basis.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/basis_request.hpp"
#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "capi/registered_model.hpp"
#include "interop/ed_model.hpp"

namespace talvo::capi {

// The value under a basis-plan handle; nothing of it changes after
// registration but the reducer's orbit cache and the lazily built parent
// model.
struct RegisteredBasisPlan {
  RegisteredBasisPlan(BasisRequest request, PackedSymmetryReducer reducer,
                      std::optional<std::vector<std::size_t>> site_permutation, bool reverse,
                      ModelChecks checks);

  // The request as the create command gave it.
  BasisRequest request;
  PackedSymmetryReducer reducer;
  std::optional<std::vector<std::size_t>> site_permutation;
  // Largest orbit state as representative.
  bool reverse = false;
  ModelChecks checks;

  // The request's basis with every state its own representative (particle
  // restrictions and order kept), as a model with every check off and the
  // plan's site permutation. Built on first use and kept; a failed build
  // keeps nothing, so the next call tries again.
  std::shared_ptr<const EdModel<PackedBasis>> parent_model() const;
  // Whether the parent model is built already.
  bool has_parent_model() const;
  // Whether a number names a state of the request's lattice (every site
  // within its local dimension), whatever sector the plan keeps.
  bool lattice_holds(PackedState state) const;
  // The parent model over a shell of its basis (every check of its build,
  // no state listed): it reads terms on kets as the parent does, with its
  // refusals, for judging a request before the parent is built.
  EdModel<PackedBasis> shell_model() const;
  // Whether the request's chain is wider than the 128 bits of a packed state.
  bool wide() const { return !lattice_; }

 private:
  // The request's chain without its sectors and symmetries, no state
  // listed; absent for a chain wider than 128 bits, whose lattice holds
  // every packed state.
  std::optional<PackedBasis> lattice_;
  mutable std::mutex parent_mutex_;
  mutable std::shared_ptr<const EdModel<PackedBasis>> parent_;
  // The parent's model configuration over a basis of the request's chain.
  EdModel<PackedBasis> chain_model(PackedBasis basis) const;
};

// An unsigned 128-bit state text (an optional '+', then digits only, below
// 2^128); InvalidOptions "<what> {:?} is not an unsigned 128-bit integer"
// otherwise, `what` naming the state ("physical state", "ket state").
PackedState packed_state_text(std::string_view what, std::string_view text);
std::vector<PackedState> packed_state_texts(std::string_view what, std::span<const std::string> texts);
// The same, but nothing for a plain decimal number of 2^128 or more, which
// names no packed state (a caller answers it as outside every sector).
std::optional<PackedState> packed_state_or_beyond(std::string_view what, std::string_view text);

// The states a reduce_states_plan request names: packed states, and nothing
// for a plain decimal number of 2^128 or more on a lattice of at most 128
// bits (no state of it); other texts are refused as packed_state_text
// refuses them.
std::vector<std::optional<PackedState>> plan_state_texts(const RegisteredBasisPlan& plan,
                                                         std::span<const std::string> texts);

// Refuses a ket that names no state of the plan's lattice, as a model
// refuses one: InvalidOptions "ket state {:?} is not a state of the plan's
// lattice".
void require_plan_lattice_kets(const RegisteredBasisPlan& plan, std::span<const PackedState> kets,
                               std::span<const std::string> texts);

// The reducer of a create request's lattice symmetries, after the refusals
// of the kinds whose symmetries cannot be kept apart from the basis, and of
// matrix-valued sectors.
PackedSymmetryReducer plan_reducer(const BasisRequest& request);

// Traces the orbit of the first state of a plan's sector as a build traces
// every orbit, and refuses as create_model does a map that does not close
// at its declared period there or that takes the state out of the particle
// sector. Orbits of more than a few thousand states are left to the build.
// `sector_states` is the size of the sector without its symmetries, when
// known: the build's walks are bounded by it.
void probe_plan_sector(const BasisRequest& request, const PackedSymmetryReducer& reducer,
                       std::optional<std::uint64_t> sector_states);

HandleResult<22> create_basis_plan(command::CreateBasisPlan request);
ReductionsResult reduce_states_plan(command::ReduceStatesPlan request);
ModelResult materialize_basis_plan(command::MaterializeBasisPlan request);
TransitionsResult bra_ket_terms_plan(command::BraKetTermsPlan request);

}  // namespace talvo::capi
