#include "capi/model_commands.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis/site_layout.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/registered_model.hpp"

namespace talvo::capi {

ModelResult create_model(command::CreateModel request) {
  const ModelChecks checks = model_checks(request.checks);
  // A term off the lattice is refused before the basis is built.
  if (!request.site_permutation)
    refuse_terms_off_the_lattice(request.basis, request.terms, request.components);
  RegisteredModel model = build_registered_parameterized_model(request.basis, std::move(request.terms),
                                                               std::move(request.components), checks,
                                                               std::move(request.site_permutation));
  // A sum the sector cannot hold is refused now, not at first use.
  std::visit(
      [](const auto& m) {
        if constexpr (requires { m.verify_terms(); }) m.verify_terms();
      },
      model.value());
  return register_model(std::move(model));
}

ModelResult create_operator_model(command::CreateOperatorModel request) {
  const ModelChecks checks = model_checks(request.checks);
  bool any_terms = false;
  // A model is an operator on one space: a matrix part of another shape is
  // refused before anything is built.
  const char* const square = "a persistent operator model must be square";
  for (const auto& c : request.components) {
    any_terms = any_terms || std::holds_alternative<TermComponentRequest>(c);
    if (const auto* matrix = std::get_if<MatrixComponentRequest>(&c))
      require_square_request(matrix->matrix, square);
  }
  if (request.static_operator) require_square_request(*request.static_operator, square);
  // Only term components need the basis; otherwise it is not even built.
  std::optional<EdModel<PackedBasis>> basis_model;
  if (any_terms) {
    if (!request.basis) throw TalvoError::invalid_options("local-term operator components require a basis");
    basis_model.emplace(
        build_parameterized_model(*request.basis, {}, {}, checks, std::move(request.site_permutation)));
  }
  std::vector<QuantumComponent> named;
  named.reserve(request.components.size());
  for (auto& component : request.components) {
    if (auto* terms = std::get_if<TermComponentRequest>(&component)) {
      Operator op = basis_model->assemble_terms(typed_terms(std::move(terms->terms)), checks.hermiticity,
                                                checks.particle_conservation, checks.symmetry_compatibility,
                                                MatrixFormat::Csc);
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
  bool sector_basis = false;
  std::optional<BasisSites> sites;
  if (basis_model) {
    const PackedBasis& basis = basis_model->basis();
    const std::uint64_t n = basis.len();
    for (std::uint64_t i = 0; i < n && !sector_basis; ++i) sector_basis = basis.state(i) != PackedState(i);
    if (!sector_basis) sites.emplace(basis);
  }
  basis_model.reset();
  const auto registered = [sector_basis, &sites](PackedOperatorModel model) {
    if (sector_basis) model.mark_sector_basis();
    if (sites) model.keep_basis_sites(std::move(*sites));
    return register_model(RegisteredModel(std::move(model)));
  };
  if (request.static_operator) {
    Operator fixed = matrix_from_request(*request.static_operator, MatrixFormat::Csc);
    if (named.empty()) return registered(PackedOperatorModel::make(std::move(fixed)));
    return registered(PackedOperatorModel::with_components(std::move(fixed), std::move(named)));
  }
  if (named.empty()) {
    throw TalvoError::invalid_options("an operator model requires a fixed operator or named components");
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
