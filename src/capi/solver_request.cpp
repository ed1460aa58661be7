/*
 * Turns request settings into the option structs of the eigensolver and of time evolution, and
 * judges them by running those structs' own validation. The judging functions build temporary
 * options, return nothing and leave the request unchanged, so a bad setting shows only as an error
 * thrown from there.
 */
#include "capi/solver_request.hpp"

#include "dynamics/evolution_options.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

EigshOptions eigsh_options(const SolverRequest& request) {
  EigshOptions options;
  options.krylov_dimension = request.krylov_dimension;
  options.eigenpairs = request.eigenpairs;
  options.tolerance = request.tolerance;
  options.max_iterations = request.max_iterations;
  options.seed = request.seed;
  // The cases follow the order of alternatives in TargetRequest: reordering the unit targets there
  // would still compile but select the wrong target here.
  switch (request.target.index()) {
    case 0:
      options.target = eigsh_target::SmallestAlgebraic{};
      break;
    case 1:
      options.target = eigsh_target::LargestAlgebraic{};
      break;
    case 2:
      options.target = eigsh_target::SmallestMagnitude{};
      break;
    case 3:
      options.target = eigsh_target::LargestMagnitude{};
      break;
    case 4:
      options.target = eigsh_target::BothEnds{};
      break;
    default:
      options.target = eigsh_target::Shift{std::get<ShiftTargetRequest>(request.target).value};
      break;
  }
  return options;
}

void judge_solver_settings(const SolverRequest& request) {
  eigsh_options(request).validate_settings();
  if (request.initial_vector) solve::validate_eigsh_initial_entries(*request.initial_vector);
}

void judge_solver_settings(const SolverRequest& request, std::uint64_t n) {
  // Settings are judged before the start vector, so when both are bad the settings' error is
  // reported.
  eigsh_options(request).validate(n);
  if (request.initial_vector) solve::validate_eigsh_initial(*request.initial_vector, n);
}

void judge_evolution_controls(const EvolutionRequest& request) {
  EvolutionOptions options;
  options.times = request.times;
  options.dimension = request.krylov_dimension;
  options.tolerance = request.tolerance;
  options.max_substeps = request.max_substeps;
  options.validate();
}

}  // namespace talvo::capi
