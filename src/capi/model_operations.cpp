#include "capi/model_operations.hpp"

#include <cmath>
#include <utility>

#include "basis/site_layout.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/model_application.hpp"
#include "capi/model_solves.hpp"
#include "capi/model_view.hpp"
#include "capi/projector_cache.hpp"
#include "capi/projector_commands.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/solver_request.hpp"
#include "capi/subsystem_analysis.hpp"

namespace talvo::capi {
namespace {

// The model of a one-shot request: no components, nothing registered.
template <class Request>
RegisteredModel one_shot_model(Request& request, const std::function<void(std::uint64_t)>& sized = {}) {
  return build_registered_parameterized_model(request.basis, std::move(request.terms), {},
                                              model_checks(request.checks),
                                              std::move(request.site_permutation), sized);
}

// The one-hot embedding of a symmetry-reduced source places each
// representative state, not its symmetric state: a sample's entropy is then
// that of another state. It is taken only where it is the isometric
// projector itself (a particle sector of the parent, a sector whose orbits
// are single states of phase 1).
void require_embedding_is_isometric(const BasisProjector& embedding, const BasisProjector& isometric) {
  const auto& offsets = isometric.column_offsets();
  const auto& rows = isometric.row_indices();
  const auto& values = isometric.values();
  const auto& one_hot_offsets = embedding.column_offsets();
  const auto& one_hot_rows = embedding.row_indices();
  bool same = isometric.reduced_dimension() == embedding.reduced_dimension() &&
              isometric.parent_dimension() == embedding.parent_dimension();
  for (std::uint64_t c = 0; same && c < isometric.reduced_dimension(); ++c) {
    same = offsets[c + 1] == offsets[c] + 1 && one_hot_offsets[c + 1] == one_hot_offsets[c] + 1 &&
           rows[offsets[c]] == one_hot_rows[one_hot_offsets[c]] &&
           std::abs(values[offsets[c]] - Complex(1.0, 0.0)) <= 1e-12;
  }
  if (!same) {
    throw TalvoError::invalid_options(
        "symmetry-reduced sources require an isometric projector, not a one-hot embedding: the embedding "
        "places each representative state, not the symmetric state the sample holds; leave embedding false "
        "(the default)");
  }
}

// Samples of `source_dimension` states lifted by `projector` into the
// parent (a term model); `isometric` gives the isometric projector that a
// one-hot embedding must equal.
template <class Isometric>
CommandResult analyze_in_term_parent(std::uint64_t source_dimension, const ModelView& parent,
                                     const BasisProjector& projector,
                                     const command::AnalyzeSubsystemModel& request, Isometric&& isometric) {
  // A parent that is not the product space of local_dimensions keeps its
  // own refusal.
  if (request.embedding && parent.kind == ModelKind::PackedTerm &&
      !local_dimensions_mismatch(parent.packed->basis(), request.local_dimensions)) {
    require_embedding_is_isometric(projector, *isometric());
  }
  return command_analyze_subsystem(source_dimension, parent, projector, request);
}

}  // namespace

bool own_operator_parent(const RegisteredModel& source, const RegisteredModel& parent) {
  // An operator model has no basis to lift through: as its own parent its
  // vectors are already product-space vectors.
  if (&source == &parent && model_view(parent).kind == ModelKind::Operator) {
    // Term components built on a sector basis index that basis, not the
    // product space.
    const auto* own = std::get_if<PackedOperatorModel>(&parent.value());
    if (own && own->indexes_a_sector_basis()) {
      throw TalvoError::invalid_options(
          "this operator model's term components were built on a basis whose index is not the product index "
          "of its sites (a particle or symmetry sector, or positions not ordered by their digits), so its "
          "vectors are not product-space vectors; create a term model with create_model on that basis and "
          "give a parent that is the whole product space of the same sites (the chain without sector or "
          "symmetries)");
    }
    return true;
  }
  if (model_view(source).kind == ModelKind::Operator || model_view(parent).kind == ModelKind::Operator) {
    throw TalvoError::invalid_options(
        "basis-independent operator models do not define basis projectors; an operator model is analysed as "
        "its own parent (parent_handle equal to handle), its vectors read as product-space vectors");
  }
  return false;
}

const EdModel<PackedBasis>* own_parent_basis(const RegisteredModel& parent) {
  const auto* own = std::get_if<PackedOperatorModel>(&parent.value());
  return own ? own->reordered_basis().get() : nullptr;
}

CommandResult run_model_operation(command::Materialize& request) {
  const RegisteredModel model = one_shot_model(request);
  return command_operator(model, {}, request.format);
}

CommandResult run_model_operation(command::Eigh& request) {
  const RegisteredModel model = one_shot_model(request);
  return command_eigh(model_view(model), {}, request.eigenvectors);
}

CommandResult run_model_operation(command::Eigsh& request) {
  // What the settings alone decide is refused before the basis is built.
  judge_solver_settings(request.solver);
  // A matrix-valued sector's settings, against its dimension, before its
  // parent's operator is built.
  const RegisteredModel model =
      one_shot_model(request, [&](std::uint64_t n) { judge_solver_settings(request.solver, n); });
  return command_eigsh(model_view(model), {}, request.format, request.solver);
}

CommandResult run_model_operation(command::MaterializeModel& request) {
  const auto model = registered_model(request.handle);
  return command_operator(*model, request.parameters, request.format);
}

CommandResult run_model_operation(command::ProjectOperatorModel& request) {
  const auto model = registered_model(request.handle);
  const Operator projector = matrix_from_request(request.projector, MatrixFormat::Csc);
  return register_model(RegisteredModel(model->projected_by(projector)));
}

CommandResult run_model_operation(command::MaterializeTermsModel& request) {
  const auto model = registered_model(request.handle);
  std::vector<OperatorSpec> terms = typed_terms(std::move(request.terms));
  const Operator op = model->temporary_operator(std::move(terms), model_checks(request.checks),
                                                to_matrix_format(request.format));
  return command_operator_value(op, request.format);
}

CommandResult run_model_operation(command::MaterializeComponentModel& request) {
  const auto model = registered_model(request.handle);
  const Operator op = model->component_operator(request.name, to_matrix_format(request.format));
  return command_operator_value(op, request.format);
}

CommandResult run_model_operation(command::ApplyModel& request) {
  const auto model = registered_model(request.handle);
  return command_apply_model(model_view(*model), request.vectors, request.action, request.parameters);
}

CommandResult run_model_operation(command::MatrixElementsModel& request) {
  const auto model = registered_model(request.handle);
  return command_matrix_elements(model_view(*model), request.left_vectors, request.right_vectors,
                                 request.diagonal, request.parameters);
}

CommandResult run_model_operation(command::MeasureModel& request) {
  const auto model = registered_model(request.handle);
  return command_measure_model(model_view(*model), request.measurement, request.samples);
}

CommandResult run_model_operation(command::AnalyzeSubsystemModel& request) {
  const auto source = registered_model(request.handle);
  const auto parent = registered_model(request.parent_handle);
  if (own_operator_parent(*source, *parent)) {
    const EdModel<PackedBasis>* basis = own_parent_basis(*parent);
    if (!basis) return command_analyze_subsystem_of_operator(model_view(*parent), request);
    // Read through the term model of its basis, as that term model is read
    // as its own parent. The projector is built for this command only: an
    // operator model has none for projector_model to find cached.
    const BasisProjector projector =
        request.embedding ? basis->embedding_to(*basis) : basis->projector_to(*basis);
    return analyze_in_term_parent(source->dimension(), packed_term_view(*basis), projector, request, [&] {
      return std::make_shared<const BasisProjector>(basis->projector_to(*basis));
    });
  }
  const auto projector = cached_projector(request.handle, request.parent_handle, request.embedding);
  return analyze_in_term_parent(source->dimension(), model_view(*parent), *projector, request, [&] {
    return cached_projector(request.handle, request.parent_handle, false);
  });
}

CommandResult run_model_operation(command::ApplyTermsModel& request) {
  const auto model = registered_model(request.handle);
  return command_apply_terms(*model, std::move(request.terms), request.vectors, request.action);
}

CommandResult run_model_operation(command::ProjectorModel& request) {
  return projector_operator_result(
      *cached_projector(request.handle, request.parent_handle, request.embedding));
}

CommandResult run_model_operation(command::ApplyProjectorModel& request) {
  // An empty batch answers at once, with no projector built (the plan judged
  // the pair).
  if (request.vectors.size() == 0) {
    const bool lift = request.action == ProjectorActionRequest::Lift;
    const auto model = registered_model(lift ? request.parent_handle : request.handle);
    return command_vectors_with_dimension(model->dimension(), {});
  }
  const auto projector = cached_projector(request.handle, request.parent_handle, request.embedding);
  return apply_projector(*projector, request.vectors, request.action);
}

CommandResult run_model_operation(command::ApplyTermsBetweenModels& request) {
  const auto source = registered_model(request.source_handle);
  const auto target = registered_model(request.target_handle);
  return command_apply_terms_between(*source, *target, std::move(request.terms), request.vectors);
}

CommandResult run_model_operation(command::EighModel& request) {
  const auto model = registered_model(request.handle);
  return command_eigh(model_view(*model), request.parameters, request.eigenvectors);
}

CommandResult run_model_operation(command::EigshModel& request) {
  const auto model = registered_model(request.handle);
  return command_eigsh(model_view(*model), request.parameters, request.format, request.solver);
}

CommandResult run_model_operation(command::EvolveModel& request) {
  const auto model = registered_model(request.handle);
  return command_evolve_model(model_view(*model), request.vectors, request.evolution, request.parameters);
}

}  // namespace talvo::capi
