/*
 * Solves a model's eigenproblem, in full or in part, and evolves batches of vectors in real time.
 * Each command converts the request's parameters, picks the model to call by the view's kind, and
 * reshapes the answer into a command result. Packed and wide term models are called directly,
 * while the remaining kinds, sectors included, go through operator_model. The partial solve and
 * the evolution judge their settings first, so a refused request costs no solve. Nothing is kept
 * between calls, and the view's pointers are only borrowed: the one its kind selects must be set
 * and stay alive until the command returns.
 */
#include "capi/model_solves.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "capi/batch_columns.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

EigensystemResult command_eigh(const ModelView& model, const ParameterMap& parameters, bool eigenvectors) {
  const OperatorParameters values = operator_parameters(parameters);
  Eigensystem eigen;
  // The choice rests on the kind, not on which pointer is set: a sector's view also fills packed
  // or wide, but with its parent model, and solving that would answer for the parent's space
  // instead of the sector's.
  if (model.kind == ModelKind::PackedTerm) {
    eigen = model.packed->eigh_with(values, eigenvectors);
  } else if (model.kind == ModelKind::WideTerm) {
    eigen = model.wide->eigh_with(values, eigenvectors);
  } else {
    eigen = model.operator_model->eigh(values, eigenvectors);
  }
  return command_eigensystem(model.dimension, std::move(eigen), eigenvectors);
}

EigensystemResult command_eigsh(const ModelView& model, const ParameterMap& parameters, StorageFormat format,
                                const SolverRequest& solver) {
  // The settings are judged before the operator is built.
  judge_solver_settings(solver, model.dimension);
  std::optional<std::span<const Complex>> initial;
  // The optional keeps an absent start vector apart from an empty one, which is still handed on.
  // The span points into the request's own vector, so the request must outlive the solve.
  if (solver.initial_vector) initial = std::span<const Complex>(*solver.initial_vector);
  const OperatorParameters values = operator_parameters(parameters);
  const EigshOptions options = eigsh_options(solver);
  const MatrixFormat matrix_format = to_matrix_format(format);
  Eigensystem eigen;
  if (model.kind == ModelKind::PackedTerm) {
    eigen = model.packed->eigsh_with_optional_initial(values, matrix_format, options, initial);
  } else if (model.kind == ModelKind::WideTerm) {
    eigen = model.wide->eigsh_with_optional_initial(values, matrix_format, options, initial);
  } else if (initial) {
    // The operator model has separate entry points with and without a start vector, so the
    // optional is resolved here; the term models take it as it is.
    eigen = model.operator_model->eigsh_with_initial(values, matrix_format, options, *initial);
  } else {
    eigen = model.operator_model->eigsh(values, matrix_format, options);
  }
  return command_eigensystem(model.dimension, std::move(eigen), solver.eigenvectors);
}

void judge_static_evolution(const EvolutionRequest& evolution) {
  if (evolution.imaginary_time) {
    throw TalvoError::invalid_options(
        "static imaginary-time evolution is not exposed by this command yet; the driven evolution "
        "(talvo_evolve_model_with_drive_json) takes \"imaginary_time\": true and answers the normalised "
        "exp(-tau H) v: give it a model whose terms are named components and a drive callback that writes "
        "their constant coefficients");
  }
  judge_evolution_controls(evolution);
}

TrajectoryResult command_evolve_model(const ModelView& model, const json::ComplexBatch& vectors,
                                      const EvolutionRequest& evolution, const ParameterMap& parameters) {
  // The controls are judged before the states are copied or the operator
  // built.
  judge_static_evolution(evolution);
  // An empty batch: its trajectory holds the times and no state (the plan
  // judged the parameters).
  if (vectors.size() == 0) return empty_trajectory(model.dimension, evolution.times);
  const OperatorParameters values = operator_parameters(parameters);
  const std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  EvolutionOptions options;
  options.times = evolution.times;
  options.dimension = evolution.krylov_dimension;
  options.tolerance = evolution.tolerance;
  options.max_substeps = evolution.max_substeps;
  options.krylov = true;
  // A budget that does not reach the last time names what may be raised.
  const auto remedy = [&] {
    // The numbers are read from the request, not from options, which may already have been moved
    // into the evolution when a failure asks for this text.
    return "raise max_substeps (now " + std::to_string(evolution.max_substeps) +
           ") or krylov_dimension (now " + std::to_string(evolution.krylov_dimension) +
           "), or loosen the tolerance (now " + format_shortest(evolution.tolerance) + ")";
  };
  StateBatchTrajectory trajectory = with_remedy_on(ErrorKind::NotConverged, remedy, [&] {
    if (model.kind == ModelKind::PackedTerm)
      return model.packed->evolve_batch_with(values, batch, std::move(options));
    if (model.kind == ModelKind::WideTerm)
      return model.wide->evolve_batch_with(values, batch, std::move(options));
    return model.operator_model->evolve_batch(values, batch, std::move(options));
  });
  TrajectoryResult out;
  out.dimension = model.dimension;
  out.times = std::move(trajectory.times);
  out.states.reserve(trajectory.states.size());
  // Each output time gives one joined batch, in the trajectory's order, so states keep the same
  // positions as before joining.
  for (const auto& at_time : trajectory.states) out.states.push_back(joined_batch(at_time));
  return out;
}

}  // namespace talvo::capi
