/*
 * Builds a packed-state model from a single request, solves for the selected eigenpairs and
 * returns them, with the model living only as long as the call. Solver settings are judged once
 * alone and again with the basis length, before the solve starts. Failures to build the basis pass
 * through a rethrow that adds where else the request can be sent, and a separate helper rewords
 * refusals of the build checks for callers that solve.
 */
#include "capi/one_shot_solve.hpp"

#include <string>
#include <utility>
#include <variant>

#include "basis/spin_basis.hpp"
#include "capi/basis_from_request.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/solver_request.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_builder.hpp"

namespace talvo::capi {

namespace {

// Where a chain needs more than the 128 bits of a packed state: the one-shot
// solve builds packed bases only, and the eigsh command holds the longer
// spin-one-half chains in wide states.
std::string wide_chain_remedy(const BasisRequest& basis) {
  const std::string packed = "the one-shot solve (talvo_run_json) builds packed bases only, up to 128 encoded bits";
  if (const auto* spin = std::get_if<SpinBasisRequest>(&basis)) {
    // The field holds twice the spin, so 1 is spin one-half, the case that can be sent elsewhere
    // unchanged. A value of 3, spin three-halves, falls through to the text that offers no other
    // route.
    if (spin->spin_twice == 1) {
      return packed +
             ": send the same basis, terms, format and solver to talvo_command_json with \"operation\": "
             "\"eigsh\", which holds longer spin-one-half chains in wide states";
    }
    return packed + ", and beyond them only spin-one-half chains are held (by the `eigsh` command)";
  }
  return packed + ", and tensor and photon bases are packed on every route";
}

}  // namespace

TalvoError solve_check_advice(const TalvoError& error, bool one_shot) {
  if (error.kind() == ErrorKind::NotHermitian)
    return error.with_ending(kHermiticityCheckAdvice, ": an eigen-solve takes only a Hermitian operator");
  if (one_shot && error.kind() == ErrorKind::InvalidSector) {
    return error.with_ending(kParticleCheckAdvice,
                             "send the same basis, terms, format and solver to talvo_command_json with "
                             "\"operation\": \"eigsh\" and \"checks\": {\"particle_conservation\": false} to "
                             "keep only the transitions that stay in it (the one-shot request takes no `checks`)");
  }
  return error;
}

void throw_one_shot_basis_error(const BasisRequest& basis, const TalvoError& error) {
  // The kind alone covers many refusals, so the opening words single out the matrix-valued sector
  // one. The message must keep starting with this shared constant, or the error would leave
  // without its remedy.
  if (error.kind() == ErrorKind::InvalidOptions && error.text().starts_with(kMatrixSectorsProjected))
    throw error.with_remedy(
        "the one-shot solve (talvo_run_json) builds bases of orbit representatives only: send the same basis, "
        "terms, format and solver to talvo_command_json with \"operation\": \"eigsh\", which solves the "
        "sector's projected model");
  if (error.kind() != ErrorKind::UnsupportedBackend || !error.text().starts_with(kSpinPlaceValueOverflow)) throw error;
  throw error.with_remedy(wide_chain_remedy(basis));
}

SolveResult run_one_shot_solve(SolveRequest request) {
  // What the settings alone decide is refused before the basis is built,
  // the rest before the operator is.
  judge_solver_settings(request.solver);
  // The lambda lets the model be const although its construction sits in a try block. The handler
  // needs no return value because the rethrow never returns. Only the terms are moved into the
  // build: the basis is read again in the handler to choose the remedy, so it must stay intact.
  const EdModel<PackedBasis> model = [&] {
    try {
      return build_parameterized_model(request.basis, std::move(request.terms), {}, ModelChecks{}, std::nullopt);
    } catch (const TalvoError& error) {
      throw_one_shot_basis_error(request.basis, error);
    }
  }();
  judge_solver_settings(request.solver, model.basis().len());
  const EigshOptions options = eigsh_options(request.solver);
  const MatrixFormat format = to_matrix_format(request.format);
  // A given start vector is dereferenced only on the branch that tested it. The other branch
  // passes empty parameters, as the model was built without components that would need
  // coefficients.
  Eigensystem eigen = request.solver.initial_vector
                          ? model.eigsh_with_initial(format, options, *request.solver.initial_vector)
                          : model.eigsh_with_optional_initial({}, format, options, std::nullopt);
  return command_eigensystem(model.basis().len(), std::move(eigen), request.solver.eigenvectors);
}

}  // namespace talvo::capi
