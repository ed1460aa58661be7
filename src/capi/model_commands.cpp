#include "capi/model_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis/site_layout.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/plan_estimates.hpp"
#include "capi/registered_model.hpp"

namespace talvo::capi {

namespace {

// The refusal a build of a term model's operator with the Hermiticity test
// would make, where its first columns decide it (a model without
// components, on a basis without host letters),
// whether or not the model makes that test: walked now, on the basis just
// built, so that the commands that need a Hermitian operator answer it
// before they judge memory or build.
std::optional<TalvoError> hermiticity_refusal(const RegisteredModel& model) {
  return std::visit(
      [](const auto& m) -> std::optional<TalvoError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, EdModel<PackedBasis>> || std::is_same_v<M, EdModel<WidePackedBasis>>) {
          if (!m.components().empty()) return std::nullopt;
          try {
            judge_terms_walk(m.basis(), m.terms(), true);
          } catch (const TalvoError& error) {
            // Other faults of the walk are the build's to answer at first use.
            if (error.kind() == ErrorKind::NotHermitian) return error;
          }
        }
        return std::nullopt;
      },
      model.value());
}

}  // namespace

ModelResult create_model(command::CreateModel request) {
  const ModelChecks checks = model_checks(request.checks);
  // A term off the lattice is refused before the basis is built.
  if (!request.site_permutation)
    refuse_terms_off_the_lattice(request.basis, request.terms, request.components);
  RegisteredModel model = build_registered_parameterized_model(request.basis, std::move(request.terms),
                                                               std::move(request.components), checks,
                                                               std::move(request.site_permutation));
  // A sum the sector cannot hold, and a term off a user basis's lattice,
  // are refused now, not at first use.
  std::visit(
      [&](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, EdModel<PackedBasis>>) {
          refuse_user_terms_off_the_lattice(request.basis, m.terms());
          for (const PackedTermComponent& component : m.components())
            refuse_user_terms_off_the_lattice(request.basis, component.terms);
        }
        if constexpr (requires { m.verify_terms(); }) m.verify_terms();
      },
      model.value());
  // A model made without the test keeps the plain refusal: its builds
  // pass, and the remedy of a culprit would name the check it has off.
  if (std::optional<TalvoError> refusal = hermiticity_refusal(model); refusal && checks.hermiticity)
    model.not_hermitian = std::move(refusal);
  else if (refusal)
    model.not_hermitian_unchecked = TalvoError::not_hermitian();
  return register_model(std::move(model));
}

ModelResult create_operator_model(command::CreateOperatorModel request) {
  const ModelChecks checks = model_checks(request.checks);
  // The plan judged the matrix parts' shapes and that term components come
  // with a basis. Only term components need the basis; otherwise it is not
  // even built.
  const bool any_terms = std::any_of(request.components.begin(), request.components.end(), [](const auto& c) {
    return std::holds_alternative<TermComponentRequest>(c);
  });
  // A spin one-half chain wider than a packed state holds its basis in wide
  // states, as create_model does; every other basis is packed.
  std::optional<EdModel<PackedBasis>> basis_model;
  std::optional<EdModel<WidePackedBasis>> wide_model;
  if (any_terms) {
    if (!request.basis) throw TalvoError::invalid_options("local-term operator components require a basis");
    const BasisStorage storage = basis_storage(*request.basis);
    if (storage.wide && !storage.matrix_sector) {
      wide_model.emplace(build_parameterized_model_on_basis(build_wide_basis(*request.basis), {}, {}, checks,
                                                            std::move(request.site_permutation)));
    } else {
      basis_model.emplace(
          build_parameterized_model(*request.basis, {}, {}, checks, std::move(request.site_permutation)));
    }
  }
  const auto assemble = [&](std::vector<TermRequest> terms) {
    const auto on = [&](const auto& model) {
      return model.assemble_terms(typed_terms(std::move(terms)), checks.hermiticity, checks.particle_conservation,
                                  checks.symmetry_compatibility, MatrixFormat::Csc);
    };
    return wide_model ? on(*wide_model) : on(*basis_model);
  };
  std::vector<QuantumComponent> named;
  named.reserve(request.components.size());
  for (auto& component : request.components) {
    if (auto* terms = std::get_if<TermComponentRequest>(&component)) {
      Operator op = assemble(std::move(terms->terms));
      named.push_back(QuantumComponent{std::move(terms->name), std::move(op), terms->default_coefficient});
    } else {
      auto& matrix = std::get<MatrixComponentRequest>(component);
      named.push_back(QuantumComponent{std::move(matrix.name),
                                       matrix_from_request(matrix.matrix, MatrixFormat::Csc),
                                       matrix.default_coefficient});
    }
  }
  // The term components' indices are the basis's; they are product indices
  // only when state i of the basis is the product state i. Then the model
  // keeps the basis's sites, to read its fermion orbitals as the basis does.
  // A basis holding every product state of its sites in another order keeps
  // its term model, through which the model's vectors are read as a term
  // model of that basis reads them; any other is a sector (so is every wide
  // basis: a particle sector of a chain whose product space has no index).
  bool sector_basis = wide_model.has_value();
  std::optional<BasisSites> sites;
  std::shared_ptr<const EdModel<PackedBasis>> reordered;
  if (basis_model) {
    const PackedBasis& basis = basis_model->basis();
    const std::uint64_t n = basis.len();
    bool product_index = true;
    for (std::uint64_t i = 0; i < n && product_index; ++i) product_index = basis.state(i) == PackedState(i);
    BasisSites basis_sites(basis);
    if (product_index) {
      sites.emplace(std::move(basis_sites));
    } else if (basis_sites.whole_product_space()) {
      reordered = std::make_shared<const EdModel<PackedBasis>>(std::move(*basis_model));
    } else {
      sector_basis = true;
    }
  }
  basis_model.reset();
  wide_model.reset();
  const auto registered = [sector_basis, &sites, &reordered](PackedOperatorModel model) {
    if (sector_basis) model.mark_sector_basis();
    if (sites) model.keep_basis_sites(std::move(*sites));
    if (reordered) model.keep_reordered_basis(std::move(reordered));
    return register_model(RegisteredModel(std::move(model)));
  };
  if (request.static_operator) {
    Operator fixed = matrix_from_request(*request.static_operator, MatrixFormat::Csc);
    if (named.empty()) return registered(PackedOperatorModel::make(std::move(fixed)));
    return registered(PackedOperatorModel::with_components(std::move(fixed), std::move(named)));
  }
  return registered(PackedOperatorModel::parameterized(std::move(named), MatrixFormat::Csc));
}

ModelResult create_projected_block_model(command::CreateProjectedBlockModel request) {
  std::vector<std::pair<PackedOperatorModel, Operator>> pairs;
  pairs.reserve(request.blocks.size());
  for (const ProjectedBlockRequest& block : request.blocks) {
    PackedOperatorModel model = registered_model(block.handle)->csc_operator_model();
    pairs.emplace_back(std::move(model), matrix_from_request(block.projector, MatrixFormat::Csc));
  }
  return register_model(RegisteredModel(PackedOperatorModel::from_projected_blocks(
      std::move(pairs), to_matrix_format(request.format), request.tolerance)));
}

ModelResult create_block_model(const command::CreateBlockModel& request) {
  std::vector<PackedOperatorModel> models;
  models.reserve(request.handles.size());
  for (const std::string& handle : request.handles)
    models.push_back(registered_model(handle)->csc_operator_model());
  return register_model(
      RegisteredModel(PackedOperatorModel::from_blocks(std::move(models), to_matrix_format(request.format))));
}

}  // namespace talvo::capi
