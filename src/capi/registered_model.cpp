/*
 * Builds registered models from requests and gives the commands one interface over the kinds of
 * model they can hold. Request terms are read into typed operators, the basis is built in packed
 * or wide storage, and both are joined into a term model; a matrix-valued sector goes further and
 * projects that model, its parent, onto the sector's columns. The RegisteredModel methods then
 * visit the stored variant, where a sector answers matrix requests from its projected inner model
 * and new terms through its parent. Refusals are ordered so that errors visible in the request
 * come before costly state enumeration where possible.
 */
#include "capi/registered_model.hpp"

#include <algorithm>
#include <type_traits>

#include "capi/basis_from_request.hpp"
#include "capi/result_builders.hpp"
#include "capi/user_basis_value.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/overloaded.hpp"
#include "core/quoted_text.hpp"
#include "core/utf8.hpp"
#include "operator/operator_builder.hpp"
#include "operator/symmetry_compatibility.hpp"
#include "operator/term_reach.hpp"

namespace talvo::capi {
namespace {

// Tolerance of the isometry check when a sector's own columns are turned into its lift and project
// map.
constexpr double kSectorIsometryTolerance = 1e-10;

// This and the next two helpers are noreturn, so a visitor branch can declare a LocalSubspace
// result and consist of nothing but the refusal.
[[noreturn]] void refuse_wide() {
  throw TalvoError::invalid_options(
      "this model uses wide-state storage rather than the packed local subspace");
}
[[noreturn]] void refuse_packed() {
  throw TalvoError::invalid_options("this model uses packed storage rather than the wide local subspace");
}
[[noreturn]] void refuse_operator_model() {
  throw TalvoError::invalid_options(
      "basis-independent operator models do not define local cross-basis actions");
}

// InvalidSector unless the terms keep the particle sector `basis` selects.
template <class Basis>
void require_particle_sector_kept(const Basis& basis, const std::vector<OperatorSpec>& terms,
                                  std::string component = {}) {
  // The basis serves as both source and target, so a term that leads out of the sector has nowhere
  // to land and is refused. The symmetry test is off because the sector's generators are checked
  // separately, by require_plan_commuting.
  OperatorBuilder<Basis>(basis, basis)
      .terms(terms)
      .symmetry_compatibility(false)
      .component(std::move(component))
      .verify();
}

// The sector model of a request's matrix-valued sector over a packed or a
// wide parent.
template <class Basis, class State>
RegisteredProjectedBasisModel<Basis> sector_model(MatrixSector<Basis, State> sector,
                                                  std::vector<SharedSymmetryMap<State>> symmetries,
                                                  std::vector<TermRequest> terms,
                                                  std::vector<TermComponentRequest> components,
                                                  ModelChecks checks,
                                                  std::optional<std::vector<std::size_t>> site_permutation,
                                                  const std::function<void(std::uint64_t)>& sized) {
  // The names refer into the by-value `sector`, whose pieces are moved out one after another
  // below. Each piece must be read before the line that moves it.
  auto& [parent_basis, subspace, numbers] = sector;
  // The reduced dimension is reported before the projector is formed or a term is assembled, so
  // the callback hears it ahead of the costly steps, and an exception from it stops them.
  if (sized) sized(subspace.representatives.size());
  // Held by the model: the check plan reads letters through it.
  auto particle_sector = std::make_shared<const Basis>(std::move(numbers));
  std::shared_ptr<const TermCheckPlan> symmetry_check;
  if (std::optional<TermCheckPlan> plan = maps_check_plan(*particle_sector, symmetries))
    symmetry_check = std::make_shared<const TermCheckPlan>(std::move(*plan));
  // Needs both the subspace and the parent basis intact, so it comes before the representatives,
  // the columns and the parent basis are moved away.
  Operator projector = matrix_sector_projector(subspace, parent_basis, MatrixFormat::Csc);
  BasisProjector basis_projector = BasisProjector::from_operator(projector, kSectorIsometryTolerance);
  std::vector<State> labels = std::move(subspace.representatives);
  auto columns = std::move(subspace.columns);
  EdModel<Basis> parent = build_parameterized_model_on_basis(
      std::move(parent_basis), std::move(terms), std::move(components), checks, std::move(site_permutation));
  // The checks run on the parent's terms before projection. Projecting keeps only the part of an
  // operator inside the sector, so a term that leaves it would no longer be visible in `inner`.
  check_sector_terms(*particle_sector, symmetry_check.get(), parent, checks);
  // Projected once here, component by component inside the operator model, so later evaluations at
  // new parameters work on the reduced matrices and do not touch the parent space.
  PackedOperatorModel inner = parent.operator_model(MatrixFormat::Csc).projected_by(projector);
  return RegisteredProjectedBasisModel<Basis>{std::move(projector), std::move(basis_projector),
                                              std::move(labels),    std::move(columns),
                                              std::move(inner),     std::move(parent),
                                              std::move(symmetries), std::move(particle_sector),
                                              std::move(symmetry_check)};
}

}  // namespace

// Tests particle conservation before symmetry, and in each test the fixed terms before the
// components. Terms that fail both tests are therefore reported with the particle refusal. Each
// test is skipped when its flag in `checks` is off.
template <class Basis>
void check_sector_terms(const Basis& particle_sector, const TermCheckPlan* symmetry_check,
                        const EdModel<Basis>& parent, ModelChecks checks) {
  // The parent basis is the particle sector the columns lie in (or the
  // chain): the sector's check runs here, at creation, on the fixed terms
  // and on each component.
  if (checks.particle_conservation) {
    require_particle_sector_kept(particle_sector, parent.terms());
    for (const PackedTermComponent& component : parent.components())
      require_particle_sector_kept(particle_sector, component.terms, component.name);
  }
  // The parent basis carries no symmetry: the sector's generators are
  // checked here, on the fixed terms and on each component.
  if (checks.symmetry_compatibility) {
    require_plan_commuting(symmetry_check, parent.terms());
    for (const PackedTermComponent& component : parent.components())
      require_plan_commuting(symmetry_check, component.terms);
  }
}

// The template body is visible only in this source file, so both storages are instantiated here
// for callers elsewhere to link against.
template void check_sector_terms(const PackedBasis&, const TermCheckPlan*, const EdModel<PackedBasis>&,
                                 ModelChecks);
template void check_sector_terms(const WidePackedBasis&, const TermCheckPlan*, const EdModel<WidePackedBasis>&,
                                 ModelChecks);

// Copies the request's values into the map type that the operator code takes, leaving the request
// untouched.
OperatorParameters operator_parameters(const ParameterMap& parameters) {
  OperatorParameters out;
  out.reserve(parameters.size());
  for (const auto& [name, value] : parameters) out.emplace(name, value);
  return out;
}

// A check that the request leaves out counts as on: a request that sets only hermiticity to false
// gives {false, true, true}. The values are positional and must follow the field order of
// ModelChecks.
ModelChecks model_checks(const ChecksRequest& request) {
  return ModelChecks{request.hermiticity.value_or(true), request.particle_conservation.value_or(true),
                     request.symmetry_compatibility.value_or(true)};
}

// Assembles extra terms on the parent and projects the result onto the sector. The parent does not
// know the sector's generators, so the sector's own checks are made first, on a prepared copy of
// the terms, and the original list is still whole when it is moved into the assembly.
template <class Basis>
Operator RegisteredProjectedBasisModel<Basis>::temporary_operator(std::vector<OperatorSpec> terms,
                                                                  ModelChecks checks,
                                                                  MatrixFormat format) const {
  if (checks.symmetry_compatibility || checks.particle_conservation) {
    const std::vector<OperatorSpec> prepared = parent.prepare_terms(terms, checks.particle_conservation);
    if (checks.particle_conservation) require_particle_sector_kept(*particle_sector, prepared);
    if (checks.symmetry_compatibility) require_plan_commuting(symmetry_check.get(), prepared);
  }
  // Built column by column to match the projector's layout; the caller's format is applied only
  // after projection.
  const Operator on_parent =
      parent.assemble_terms(std::move(terms), checks.hermiticity, checks.particle_conservation,
                            checks.symmetry_compatibility, MatrixFormat::Csc);
  return on_parent.projected_by(projector).converted(format);
}

template struct RegisteredProjectedBasisModel<PackedBasis>;
template struct RegisteredProjectedBasisModel<WidePackedBasis>;

// For a sector this is the reduced dimension, the row count of the projected inner model, and not
// the size of the parent basis. The generic branch takes both sector storages because every other
// kind has an exact overload; a new kind of model would fall into it too.
std::uint64_t RegisteredModel::dimension() const {
  return std::visit(Overloaded{
                        [](const EdModel<PackedBasis>& m) -> std::uint64_t { return m.basis().len(); },
                        [](const EdModel<WidePackedBasis>& m) -> std::uint64_t { return m.basis().len(); },
                        [](const PackedOperatorModel& m) -> std::uint64_t { return m.shape().rows; },
                        [](const auto& sector) -> std::uint64_t { return sector.inner.shape().rows; },
                    },
                    value());
}

// Gives the term model on which local operators act, with the map onto the sector when there is
// one. A null projector means that the model's basis is already the space of its vectors. The
// projector pointer leads into this model, so the model must outlive the result.
LocalSubspace<PackedBasis> RegisteredModel::local_subspace() const {
  return std::visit(
      Overloaded{
          [](const EdModel<PackedBasis>& m) {
            return LocalSubspace<PackedBasis>{m, nullptr};
          },
          [](const EdModel<WidePackedBasis>&) -> LocalSubspace<PackedBasis> { refuse_wide(); },
          [](const PackedOperatorModel&) -> LocalSubspace<PackedBasis> { refuse_operator_model(); },
          [](const RegisteredProjectedBasisModel<PackedBasis>& s) {
            return LocalSubspace<PackedBasis>{s.parent, &s.basis_projector};
          },
          [](const RegisteredProjectedBasisModel<WidePackedBasis>&) -> LocalSubspace<PackedBasis> {
            refuse_wide();
          },
      },
      value());
}

// The wide counterpart of local_subspace, with the storage refusals swapped: packed models are
// refused here and wide ones there. The lifetime rule is the same.
LocalSubspace<WidePackedBasis> RegisteredModel::wide_local_subspace() const {
  using Out = LocalSubspace<WidePackedBasis>;
  return std::visit(Overloaded{
                        [](const EdModel<PackedBasis>&) -> Out { refuse_packed(); },
                        [](const EdModel<WidePackedBasis>& m) {
                          return Out{m, nullptr};
                        },
                        [](const PackedOperatorModel&) -> Out { refuse_operator_model(); },
                        [](const RegisteredProjectedBasisModel<PackedBasis>&) -> Out { refuse_packed(); },
                        [](const RegisteredProjectedBasisModel<WidePackedBasis>& s) {
                          return Out{s.parent, &s.basis_projector};
                        },
                    },
                    value());
}

// Without a stated format the matrix is stored by rows.
Operator RegisteredModel::materialize(const OperatorParameters& parameters) const {
  return materialize(parameters, MatrixFormat::Csr);
}

// A sector evaluates its inner model, which was projected at creation, so new parameters cost no
// new projection.
Operator RegisteredModel::materialize(const OperatorParameters& parameters, MatrixFormat format) const {
  return std::visit(Overloaded{
                        [&](const PackedOperatorModel& m) { return m.materialize(parameters, format); },
                        [&]<class B>(const EdModel<B>& m) { return m.materialize_with(parameters, format); },
                        [&](const auto& s) { return s.inner.materialize(parameters, format); },
                    },
                    value());
}

// The projector needs one row per state of this model's own basis. For a sector that is the
// reduced basis, since the inner model is what gets projected: a sector of dimension 100 takes a
// 100 by 5 projector and yields a 5 by 5 model.
PackedOperatorModel RegisteredModel::projected_by(const Operator& projector) const {
  return std::visit(Overloaded{
                        [&](const PackedOperatorModel& m) { return m.projected_by(projector); },
                        [&]<class B>(const EdModel<B>& m) {
                          return m.operator_model(MatrixFormat::Csc).projected_by(projector);
                        },
                        [&](const auto& s) { return s.inner.projected_by(projector); },
                    },
                    value());
}

// A term model first forms its operator model in the requested format and picks the component from
// it, while the other kinds already hold one and ask it directly.
Operator RegisteredModel::component_operator(std::string_view name, MatrixFormat format) const {
  return std::visit(Overloaded{
                        [&](const PackedOperatorModel& m) { return m.component_operator(name, format); },
                        [&]<class B>(const EdModel<B>& m) {
                          return m.operator_model(format).component_operator(name, format);
                        },
                        [&](const auto& s) { return s.inner.component_operator(name, format); },
                    },
                    value());
}

// Moving `terms` inside the branches is fine because std::visit runs exactly one of them. An
// operator model is refused since it has no basis on which the letters of a term could act.
Operator RegisteredModel::temporary_operator(std::vector<OperatorSpec> terms, ModelChecks checks,
                                             MatrixFormat format) const {
  return std::visit(
      Overloaded{
          [&](const PackedOperatorModel&) -> Operator {
            throw TalvoError::invalid_options("this operator model does not own a physical local algebra");
          },
          [&]<class B>(const EdModel<B>& m) {
            return m.assemble_terms(std::move(terms), checks.hermiticity, checks.particle_conservation,
                                    checks.symmetry_compatibility, format);
          },
          [&](const auto& s) { return s.temporary_operator(std::move(terms), checks, format); },
      },
      value());
}

// Returns an operator model by value, so the caller can change or keep it without touching the
// registered one. A sector gives its inner model, which was projected from a column-stored parent.
PackedOperatorModel RegisteredModel::csc_operator_model() const {
  return std::visit(Overloaded{
                        [](const PackedOperatorModel& m) { return m; },
                        []<class B>(const EdModel<B>& m) { return m.operator_model(MatrixFormat::Csc); },
                        [](const auto& s) { return s.inner; },
                    },
                    value());
}

// Matches the fixed names exactly, case included, and then the custom form. Whatever matches
// neither falls through to the refusal that lists the accepted names.
LocalOperator typed_local_operator(std::string_view name) {
  if (name == "identity") return LocalOperator::identity();
  if (name == "number") return LocalOperator::number();
  if (name == "z") return LocalOperator::z();
  if (name == "raising") return LocalOperator::raising();
  if (name == "lowering") return LocalOperator::lowering();
  if (name == "x") return LocalOperator::x();
  if (name == "y") return LocalOperator::y();
  constexpr std::string_view kCustom = "custom:";
  // The size test excludes a bare "custom:" with no letter, so the decoder has at least one byte
  // to read.
  if (name.size() > kCustom.size() && name.starts_with(kCustom)) {
    const Utf8Unit unit = decode_utf8(name, kCustom.size());
    // The single character must use up the rest of the name. "custom:ab" has 9 bytes but 7 + 1 =
    // 8, so it is refused; a two-byte character gives 7 + 2 = 9 and passes.
    if (unit.valid && kCustom.size() + unit.length == name.size())
      return LocalOperator::custom(unit.code_point);
  }
  static const std::vector<std::string> names{"identity", "number", "z", "raising", "lowering", "x", "y",
                                             "custom:<letter>"};
  throw TalvoError::invalid_operator(std::string(shown_part(name)) + omission_note(name) +
                                     "; a local operator is one of " + quoted_list(names));
}

// Turns one request term into a typed one: letters first, then the splits, then the couplings. The
// site lists are moved out of the request, which is taken by value for that purpose. An unknown
// letter is therefore reported before a conflict between the two split forms.
OperatorSpec typed_term(TermRequest request) {
  LocalOperators letters;
  for (const std::string& name : request.product.local) letters.push_back(typed_local_operator(name));
  const ProductRequest& p = request.product;
  OpProduct product = [&] {
    // With no `splits`, the optional `split` is passed on as it is, absent included.
    if (p.splits.empty()) return OpProduct::with_splits(std::move(letters), p.split);
    if (p.split)
      throw TalvoError::invalid_options("operator product must use either split or splits, not both");
    SpeciesSplits splits;
    for (const std::size_t s : p.splits) splits.push_back(s);
    return OpProduct::with_splits(std::move(letters), std::move(splits));
  }();
  std::vector<Coupling> couplings;
  couplings.reserve(request.couplings.size());
  for (CouplingRequest& c : request.couplings)
    couplings.push_back(Coupling{std::move(c.sites), c.coefficient});
  return OperatorSpec::from_product(std::move(product), std::move(couplings));
}

// Keeps the request's order, so the first bad term is the one reported.
std::vector<OperatorSpec> typed_terms(std::vector<TermRequest> requests) {
  std::vector<OperatorSpec> out;
  out.reserve(requests.size());
  for (TermRequest& r : requests) out.push_back(typed_term(std::move(r)));
  return out;
}

namespace {

// The sites a term part on a chain request indexes; `separated`: a spinful
// part whose species a split tells apart. Absent for the composites and
// user bases.
std::optional<std::uint64_t> chain_term_sites(const BasisRequest& basis, bool separated) {
  // The cast hands std::visit the variant that BasisRequest is built on. An absent result means
  // that no site count can be read from the request alone, and callers then skip the range test.
  return std::visit(
      Overloaded{[](const SpinBasisRequest& r) -> std::optional<std::uint64_t> { return r.sites; },
                 [](const BosonBasisRequest& r) -> std::optional<std::uint64_t> { return r.sites; },
                 [](const SpinlessFermionBasisRequest& r) -> std::optional<std::uint64_t> { return r.sites; },
                 [&](const SpinfulFermionBasisRequest& r) -> std::optional<std::uint64_t> {
                   if (separated) return r.sites;
                   // Without a split the two species share one index range of twice the length: 4
                   // sites are indexed 0 to 7. With a split each species is indexed 0 to 3.
                   return checked_mul<std::uint64_t>(r.sites, 2);
                 },
                 [](const auto&) -> std::optional<std::uint64_t> { return std::nullopt; }},
      static_cast<const BasisRequest::variant&>(basis));
}

// The parts of a term on the request: the number of sites each indexes,
// one per run of letters between splits. Empty where the term's splits do
// not fit the request's shape.
std::vector<std::uint64_t> term_part_sites(const BasisRequest& basis, const ProductRequest& product) {
  // The bounds are positions in the list of letters. With 4 letters, splits {2, 3} cut the runs
  // [0, 2), [2, 3) and [3, 4).
  std::vector<std::size_t> bounds = product.splits;
  if (product.split) {
    // Both split forms at once give no parts here; typed_term is where that conflict is refused.
    if (!bounds.empty()) return {};
    bounds.push_back(*product.split);
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Bounds may repeat, which leaves an empty run, but they may not decrease or pass the last
    // letter. The caller relies on this when it uses them to index a coupling's sites.
    if (bounds[i] > product.local.size() || (i > 0 && bounds[i] < bounds[i - 1])) return {};
  }
  std::vector<std::optional<std::uint64_t>> parts;
  if (const auto* tensor = std::get_if<TensorBasisRequest>(&basis)) {
    // A product of n factors needs n - 1 splits: three factors take two.
    if (bounds.size() + 1 != tensor->factors.size()) return {};
    for (const BasisRequest& factor : tensor->factors) parts.push_back(chain_term_sites(factor, false));
  } else if (const auto* photon = std::get_if<PhotonBasisRequest>(&basis)) {
    if (bounds.size() != 1) return {};
    // The second part has one site, so a photon letter can only carry index 0.
    parts = {chain_term_sites(*photon->matter, false), 1};
  } else if (std::holds_alternative<SpinfulFermionBasisRequest>(basis)) {
    if (bounds.size() > 1) return {};
    // A split tells the species apart: both index the same sites.
    const auto sites = chain_term_sites(basis, !bounds.empty());
    // One part even when a split is present, because both species are held to the same site count.
    // The caller drops its bounds to match.
    parts.assign(1, sites);
  } else {
    if (!bounds.empty()) return {};
    parts = {chain_term_sites(basis, false)};
  }
  std::vector<std::uint64_t> out;
  for (const auto& part : parts) {
    // One part of unknown size voids the whole answer, as an empty list is the caller's sign to
    // skip the test.
    if (!part) return {};
    out.push_back(*part);
  }
  return out;
}

// A request's terms after their letters and splits have been read. Keeping them apart from the
// basis lets a composite's terms be judged before its states are listed.
struct TypedTerms {
  std::vector<OperatorSpec> terms;
  std::vector<PackedTermComponent> components;
};

// Reads the fixed terms before the components, so an error in the fixed terms is reported first.
// Names and term lists are moved out of the request.
TypedTerms typed_model_terms(std::vector<TermRequest> terms, std::vector<TermComponentRequest> components) {
  TypedTerms out;
  out.terms = typed_terms(std::move(terms));
  out.components.reserve(components.size());
  for (TermComponentRequest& c : components) {
    out.components.push_back(
        PackedTermComponent{std::move(c.name), typed_terms(std::move(c.terms)), c.default_coefficient});
  }
  return out;
}

// Compares each coupling's sites with the site counts of the request, without building a basis. An
// empty part list means that the term's shape does not fit or a size is unknown, and the term
// passes here.
void refuse_term_off_the_lattice(const BasisRequest& basis, const TermRequest& term) {
  const std::vector<std::uint64_t> parts = term_part_sites(basis, term.product);
  if (parts.empty()) return;
  std::vector<std::size_t> bounds = term.product.splits;
  // At most one split form is set by now, since term_part_sites returns an empty list when both
  // are.
  if (term.product.split) bounds.assign(1, *term.product.split);
  // One part (a chain, or a spinful term split by species) takes every letter.
  if (parts.size() == 1) bounds.clear();
  const std::size_t letters = term.product.local.size();
  for (const CouplingRequest& coupling : term.couplings) {
    // A coupling with a wrong number of sites cannot be paired with the letters and could be
    // indexed past its end, so this range test leaves it out.
    if (coupling.sites.size() != letters) continue;
    // Factor by factor, each from its last letter, as the bases apply them.
    std::size_t begin = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      // The last run ends at the last letter. With factors of 4 and 3 sites, 3 letters and splits
      // {2}, the sites {1, 3, 3} pass in the first run, as 3 < 4, and are refused in the second,
      // as site 3 is not below 3.
      const std::size_t end = k < bounds.size() ? bounds[k] : letters;
      // Counts down from end - 1 to begin. Testing before the decrement keeps the unsigned index
      // from wrapping at 0 and makes an empty run do nothing. If several sites of a run are out of
      // range, the one nearest its end is reported.
      for (std::size_t i = end; i-- > begin;) {
        if (coupling.sites[i] >= parts[k]) throw TalvoError::site_out_of_range(coupling.sites[i], parts[k]);
      }
      begin = end;
    }
  }
}

// The direct and the composite routes both end here, so checks, components and the site
// permutation are attached in one order whichever route built the basis.
template <class Basis>
EdModel<Basis> model_of_typed_terms(Basis basis, TypedTerms typed, ModelChecks checks,
                                    std::optional<std::vector<std::size_t>> site_permutation) {
  EdModel<Basis> model =
      EdModel<Basis>(std::move(basis), std::move(typed.terms))
          .with_checks(checks.hermiticity, checks.particle_conservation, checks.symmetry_compatibility)
          .with_components(std::move(typed.components));
  if (site_permutation) model = std::move(model).with_site_permutation(*site_permutation);
  // Every coupling's sites and letters are judged before any state is
  // walked, whatever the states let a walk reach.
  model.refuse_own_terms_off_lattice();
  return model;
}

}  // namespace

// Fixed terms come first and then the components in request order; the first site out of range
// ends the walk.
void refuse_terms_off_the_lattice(const BasisRequest& basis, const std::vector<TermRequest>& terms,
                                  const std::vector<TermComponentRequest>& components) {
  for (const TermRequest& term : terms) refuse_term_off_the_lattice(basis, term);
  for (const TermComponentRequest& component : components) {
    for (const TermRequest& term : component.terms) refuse_term_off_the_lattice(basis, term);
  }
}

// Covers the case that term_part_sites leaves open: a user basis request carries only a handle, so
// its lattice is read from the registered value. Other kinds of basis return at once.
void refuse_user_terms_off_the_lattice(const BasisRequest& basis, std::span<const OperatorSpec> terms) {
  const auto* user = std::get_if<UserBasisRequest>(&basis);
  if (user == nullptr) return;
  refuse_terms_off_lattice(user_basis_registry().lookup(user->handle)->template_basis, terms);
}

// The prepared terms are dropped; prepare_terms is called only for the refusals it throws. A
// sector uses its parent, whose lattice the sites refer to, and an operator model has no lattice
// to test against.
void refuse_model_terms_off_lattice(const RegisteredModel& model, const std::vector<OperatorSpec>& terms,
                                    bool builtin_letters) {
  std::visit(Overloaded{[](const PackedOperatorModel&) {},
                        [&]<class B>(const EdModel<B>& m) { m.prepare_terms(terms, builtin_letters); },
                        [&](const auto& sector) { sector.parent.prepare_terms(terms, builtin_letters); }},
             model.value());
}

// Takes a basis that already exists, which may be the parent of a matrix-valued sector, and reads
// the request's terms before joining the two.
template <class Basis>
EdModel<Basis> build_parameterized_model_on_basis(Basis basis, std::vector<TermRequest> terms,
                                                  std::vector<TermComponentRequest> components,
                                                  ModelChecks checks,
                                                  std::optional<std::vector<std::size_t>> site_permutation) {
  return model_of_typed_terms(std::move(basis), typed_model_terms(std::move(terms), std::move(components)),
                              checks, std::move(site_permutation));
}

template EdModel<PackedBasis> build_parameterized_model_on_basis(PackedBasis, std::vector<TermRequest>,
                                                                 std::vector<TermComponentRequest>,
                                                                 ModelChecks,
                                                                 std::optional<std::vector<std::size_t>>);
template EdModel<WidePackedBasis> build_parameterized_model_on_basis(WidePackedBasis,
                                                                     std::vector<TermRequest>,
                                                                     std::vector<TermComponentRequest>,
                                                                     ModelChecks,
                                                                     std::optional<std::vector<std::size_t>>);

EdModel<PackedBasis> build_parameterized_model(const BasisRequest& basis, std::vector<TermRequest> terms,
                                               std::vector<TermComponentRequest> components,
                                               ModelChecks checks,
                                               std::optional<std::vector<std::size_t>> site_permutation) {
  // A product too large for any operator is refused before its factors are
  // built.
  refuse_unholdable_composite(basis);
  const bool composite = std::get_if<TensorBasisRequest>(&basis) != nullptr ||
                         std::get_if<PhotonBasisRequest>(&basis) != nullptr;
  // The basis is built as an argument, before the terms are read, so a bad basis is reported ahead
  // of a bad term. The composite route below keeps that order of refusals but tests both before it
  // lists states.
  if (!composite)
    return build_parameterized_model_on_basis(build_basis_with_reducer(basis), std::move(terms),
                                              std::move(components), checks, std::move(site_permutation));
  // A tensor or photon basis grows with every factor: the refusals that the
  // request alone decides, the basis's and then its terms' forms, come
  // before the first state is listed.
  check_basis_request(basis);
  TypedTerms typed = typed_model_terms(std::move(terms), std::move(components));
  check_composite_term_forms(basis, typed.terms);
  // Components are held to the same forms as the fixed terms, since they are assembled on the same
  // basis.
  for (const PackedTermComponent& component : typed.components)
    check_composite_term_forms(basis, component.terms);
  return model_of_typed_terms(build_basis_with_reducer(basis), std::move(typed), checks,
                              std::move(site_permutation));
}

// The storage found for the request picks one of four routes: a matrix-valued sector or a plain
// term model, each packed or wide. `sized` is called only for the sector routes; a plain model is
// built without it.
RegisteredModel build_registered_parameterized_model(
    const BasisRequest& basis, std::vector<TermRequest> terms, std::vector<TermComponentRequest> components,
    ModelChecks checks, std::optional<std::vector<std::size_t>> site_permutation,
    const std::function<void(std::uint64_t)>& sized) {
  const BasisStorage storage = basis_storage(basis);
  if (storage.matrix_sector) {
    if (storage.wide) {
      return RegisteredModel(sector_model(wide_matrix_symmetry_subspace(basis),
                                          wide_matrix_symmetry_maps(basis), std::move(terms),
                                          std::move(components), checks, std::move(site_permutation), sized));
    }
    return RegisteredModel(sector_model(matrix_symmetry_subspace(basis), matrix_symmetry_maps(basis),
                                        std::move(terms), std::move(components), checks,
                                        std::move(site_permutation), sized));
  }
  if (storage.wide) {
    return RegisteredModel(build_parameterized_model_on_basis(build_wide_basis(basis), std::move(terms),
                                                              std::move(components), checks,
                                                              std::move(site_permutation)));
  }
  return RegisteredModel(build_parameterized_model(basis, std::move(terms), std::move(components), checks,
                                                   std::move(site_permutation)));
}

// The refusal is stored on the model as a value and thrown by the commands that need the model to
// be Hermitian. A model without one passes.
void refuse_non_hermitian_model(const RegisteredModel& model) {
  if (model.not_hermitian) throw *model.not_hermitian;
}

void refuse_non_hermitian_solve(const RegisteredModel& model) {
  // The command takes only a Hermitian operator: the refusal does not offer
  // to turn the test off, which would only give the plain refusal.
  if (model.not_hermitian)
    throw model.not_hermitian->with_ending(kHermiticityCheckAdvice, ": this command takes only a Hermitian operator");
  // Thrown only by this function, so refuse_non_hermitian_model lets a model with just this
  // refusal through while a solver still rejects it.
  if (model.not_hermitian_unchecked) throw *model.not_hermitian_unchecked;
}

// The dimension is read before the model is moved into the registry. What is registered is shared
// and const, so commands on several threads can hold the same model.
ModelResult register_model(RegisteredModel model) {
  ModelResult out;
  out.dimension = model.dimension();
  const std::uint64_t number =
      model_registry().insert(std::make_shared<const RegisteredModel>(std::move(model)));
  out.handle = handle_text(HandleKind::Model, number);
  return out;
}

// The returned pointer shares ownership, so a command can finish with the model even if its handle
// is released in the meantime.
std::shared_ptr<const RegisteredModel> registered_model(std::string_view handle) {
  return model_registry().lookup(handle);
}

// The model is materialized directly in the layout of the requested storage format, and the same
// format is then passed on to build the result.
OperatorResult command_operator(const RegisteredModel& model, const ParameterMap& parameters,
                                StorageFormat format) {
  return command_operator_value(model.materialize(operator_parameters(parameters), to_matrix_format(format)),
                                format);
}

}  // namespace talvo::capi
