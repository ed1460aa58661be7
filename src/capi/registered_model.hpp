#pragma once

// Models from requests and the value kept under a model handle.
//
// A RegisteredModel is one of five variants, in this order (other code
// names them by number):
//   0 EdModel<PackedBasis>                         a term model over packed states
//   1 EdModel<WidePackedBasis>                     a term model over wide states
//   2 PackedOperatorModel                          a basis-independent operator model
//   3 RegisteredProjectedBasisModel<PackedBasis>   a matrix-valued sector over a packed parent
//   4 RegisteredProjectedBasisModel<WidePackedBasis>  the same over a wide parent
// It is immutable once registered and shared by reference; the term models'
// operator caches are locked inside EdModel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "basis/erased_state.hpp"
#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "capi/basis_request.hpp"
#include "capi/command_result.hpp"
#include "capi/registry.hpp"
#include "capi/string_enums.hpp"
#include "capi/term_requests.hpp"
#include "error/talvo_error.hpp"
#include "interop/ed_model.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo::capi {

// The three build checks, in this order; a check the request leaves out is
// on.
struct ModelChecks {
  bool hermiticity = true;
  bool particle_conservation = true;
  bool symmetry_compatibility = true;
};
ModelChecks model_checks(const ChecksRequest& request);

// The model of a matrix-valued symmetry sector: its columns over a parent
// basis, and the parent model compressed onto them.
template <class Basis>
struct RegisteredProjectedBasisModel {
  using State = typename Basis::StateType;
  using Column = std::vector<std::pair<State, Complex>>;

  // (parent dimension, sector dimension), csc: the sector's columns.
  Operator projector;
  // The same columns, checked isometric within 1e-10.
  BasisProjector basis_projector;
  // One state per column, in column order.
  std::vector<State> label_states;
  std::vector<Column> columns;
  // P^H A P of the parent's operator model; every operator, solve and
  // evolution of the sector uses it.
  PackedOperatorModel inner;
  // The term model over the parent basis.
  EdModel<Basis> parent;
  // The sector's generators as they act on the parent's states; terms built
  // with the symmetry-compatibility check must commute with each.
  std::vector<SharedSymmetryMap<State>> symmetries;
  // The particle sector of the request (its counts kept, its symmetries
  // dropped), in which the columns lie: terms are checked against it, and
  // the symmetry check below reads its letters.
  std::shared_ptr<const Basis> particle_sector;
  // The symmetry check of those generators over the particle sector the
  // columns lie in (its fixed numbers give the check's allowance); null
  // when the maps or the basis cannot be read.
  std::shared_ptr<const TermCheckPlan> symmetry_check;

  // The terms' matrix on the parent basis, compressed (P^H A P) and
  // converted to `format`.
  Operator temporary_operator(std::vector<OperatorSpec> terms, ModelChecks checks, MatrixFormat format) const;
};

extern template struct RegisteredProjectedBasisModel<PackedBasis>;
extern template struct RegisteredProjectedBasisModel<WidePackedBasis>;

// A term model's basis (through the model) with the sector projector of a
// matrix-valued sector model; borrowed from the registered value.
template <class Basis>
struct LocalSubspace {
  const EdModel<Basis>& model;
  const BasisProjector* projector = nullptr;

  const Basis& basis() const noexcept { return model.basis(); }
};

struct RegisteredModel : std::variant<EdModel<PackedBasis>, EdModel<WidePackedBasis>, PackedOperatorModel,
                                      RegisteredProjectedBasisModel<PackedBasis>,
                                      RegisteredProjectedBasisModel<WidePackedBasis>> {
  using variant::variant;

  // The Hilbert-space dimension: basis states of a term model, the side of
  // an operator model or of a sector's compressed model.
  std::uint64_t dimension() const;
  // Variants 0 and 3.
  LocalSubspace<PackedBasis> local_subspace() const;
  // Variants 1 and 4.
  LocalSubspace<WidePackedBasis> wide_local_subspace() const;
  // The operator at the parameters, in csr or in `format`.
  Operator materialize(const OperatorParameters& parameters) const;
  Operator materialize(const OperatorParameters& parameters, MatrixFormat format) const;
  // The model's operator model compressed by a projector (P^H A P).
  PackedOperatorModel projected_by(const Operator& projector) const;
  // One named component alone, in `format`.
  Operator component_operator(std::string_view name, MatrixFormat format) const;
  // The operator of request terms on the model's local algebra; no cache is
  // touched.
  Operator temporary_operator(std::vector<OperatorSpec> terms, ModelChecks checks, MatrixFormat format) const;
  // The model's operator model in csc: the term model's (built), or a copy
  // of the operator model or of a sector's compressed model.
  PackedOperatorModel csc_operator_model() const;

  const variant& value() const noexcept { return *this; }

  // The refusal a build of a term model's operator with the Hermiticity
  // test makes, where its terms decide it at creation; every command that
  // needs a Hermitian operator answers it first.
  std::optional<TalvoError> not_hermitian;
  // The same refusal for a model created without that test: its builds
  // pass, and only the commands that need a Hermitian operator answer it.
  std::optional<TalvoError> not_hermitian_unchecked;
};

// The stored refusal of a model that is not Hermitian where its terms decide
// it, thrown; nothing otherwise.
void refuse_non_hermitian_model(const RegisteredModel& model);

// The stored refusal of a model whose operator is not Hermitian where its
// terms decide it, whatever its checks: what a command that needs a
// Hermitian operator answers first.
void refuse_non_hermitian_solve(const RegisteredModel& model);

// The letter of a local-operator name ("identity", "number", "z",
// "raising", "lowering", "x", "y", or "custom:" and one character).
LocalOperator typed_local_operator(std::string_view name);

// The typed term of a request: letters, species boundaries, couplings.
OperatorSpec typed_term(TermRequest request);
std::vector<OperatorSpec> typed_terms(std::vector<TermRequest> requests);

// A term model over a basis: terms, then components, typed in order; then
// the checks, the components and the site permutation.
template <class Basis>
EdModel<Basis> build_parameterized_model_on_basis(Basis basis, std::vector<TermRequest> terms,
                                                  std::vector<TermComponentRequest> components,
                                                  ModelChecks checks,
                                                  std::optional<std::vector<std::size_t>> site_permutation);
extern template EdModel<PackedBasis> build_parameterized_model_on_basis(
    PackedBasis, std::vector<TermRequest>, std::vector<TermComponentRequest>, ModelChecks,
    std::optional<std::vector<std::size_t>>);
extern template EdModel<WidePackedBasis> build_parameterized_model_on_basis(
    WidePackedBasis, std::vector<TermRequest>, std::vector<TermComponentRequest>, ModelChecks,
    std::optional<std::vector<std::size_t>>);

// The checks a matrix-valued sector makes at creation on its parent model's
// fixed terms and on each component: they keep the particle sector the
// columns lie in, and commute with the sector's generators (`symmetry_check`;
// none: not checked), as `checks` asks.
template <class Basis>
void check_sector_terms(const Basis& particle_sector, const TermCheckPlan* symmetry_check,
                        const EdModel<Basis>& parent, ModelChecks checks);
extern template void check_sector_terms(const PackedBasis&, const TermCheckPlan*, const EdModel<PackedBasis>&,
                                        ModelChecks);
extern template void check_sector_terms(const WidePackedBasis&, const TermCheckPlan*,
                                        const EdModel<WidePackedBasis>&, ModelChecks);

// A term model over the packed basis of a request (no outer reducer).
EdModel<PackedBasis> build_parameterized_model(const BasisRequest& basis, std::vector<TermRequest> terms,
                                               std::vector<TermComponentRequest> components,
                                               ModelChecks checks,
                                               std::optional<std::vector<std::size_t>> site_permutation);

// Refuses a term placed on a site outside the lattice of a chain, tensor or
// photon request with the text its first use gives ("site s is outside a
// lattice with n sites": the chain's sites, both species' orbitals for a
// spinful term without a split; per factor, and the photon mode's one site,
// across splits), judged from the request alone before any basis is built.
// Terms whose splits or sites do not fit the request's shape, and user
// bases, are left to the builders, as are sites a permutation renames.
void refuse_terms_off_the_lattice(const BasisRequest& basis, const std::vector<TermRequest>& terms,
                                  const std::vector<TermComponentRequest>& components);

// The same for typed terms (a site permutation applied) on a user basis,
// with the same text: every coupling's sites against the basis's declared
// sites and its letters against those the host registered, each coupling
// from its last letter (refuse_terms_off_lattice), whatever states the
// host's callbacks would let a walk reach; other bases are left as they are.
void refuse_user_terms_off_the_lattice(const BasisRequest& basis, std::span<const OperatorSpec> terms);

// Refuses request terms on a registered term model, or on a sector's parent
// model, whose couplings leave its lattice or name a letter its basis does
// not know, from the terms and the basis alone (EdModel::prepare_terms),
// whatever states a command would walk; an operator model is left as it is.
// `builtin_letters`: the command's build checks particle conservation.
void refuse_model_terms_off_lattice(const RegisteredModel& model, const std::vector<OperatorSpec>& terms,
                                    bool builtin_letters = false);

// A packed, wide or matrix-valued-sector model (variant 0, 1, 3 or 4), as
// the request's storage demands. `sized`, when given, is called with a
// matrix-valued sector's dimension once its columns are found and before
// its parent's operator is built (what a command judges against that
// dimension comes first).
RegisteredModel build_registered_parameterized_model(
    const BasisRequest& basis, std::vector<TermRequest> terms, std::vector<TermComponentRequest> components,
    ModelChecks checks, std::optional<std::vector<std::size_t>> site_permutation,
    const std::function<void(std::uint64_t)>& sized = {});

// A request's parameter map as the model layer takes it.
OperatorParameters operator_parameters(const ParameterMap& parameters);

// Registers a model under a new handle and answers the "model" result.
ModelResult register_model(RegisteredModel model);

// The registered model of a handle text (a new reference).
std::shared_ptr<const RegisteredModel> registered_model(std::string_view handle);

// The "operator" result of a model at parameters, in `format`.
OperatorResult command_operator(const RegisteredModel& model, const ParameterMap& parameters,
                                StorageFormat format);

}  // namespace talvo::capi
