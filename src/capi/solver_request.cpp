#include "capi/solver_request.hpp"

namespace talvo::capi {

EigshOptions eigsh_options(const SolverRequest& request) {
  EigshOptions options;
  options.krylov_dimension = request.krylov_dimension;
  options.eigenpairs = request.eigenpairs;
  options.tolerance = request.tolerance;
  options.max_iterations = request.max_iterations;
  options.seed = request.seed;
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

}  // namespace talvo::capi
