#include "capi/one_shot_solve.hpp"

#include <utility>

#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/solver_request.hpp"

namespace talvo::capi {

SolveResult run_one_shot_solve(SolveRequest request) {
  const EdModel<PackedBasis> model =
      build_parameterized_model(request.basis, std::move(request.terms), {}, ModelChecks{}, std::nullopt);
  const EigshOptions options = eigsh_options(request.solver);
  const MatrixFormat format = to_matrix_format(request.format);
  Eigensystem eigen = request.solver.initial_vector
                          ? model.eigsh_with_initial(format, options, *request.solver.initial_vector)
                          : model.eigsh_with_optional_initial({}, format, options, std::nullopt);
  return command_eigensystem(model.basis().len(), std::move(eigen), request.solver.eigenvectors);
}

}  // namespace talvo::capi
