#include "dynamics/expm_action.hpp"

#include "dynamics/krylov_route.hpp"
#include "error/talvo_error.hpp"
#include "operator/expm_action_plan.hpp"

namespace talvo::solve {

std::vector<Complex> expm_action(const LinearOperator& op, std::span<const Complex> psi,
                                 const EvolutionOptions& controls, double t) {
  const Shape shape = op.shape();
  if (shape.rows != psi.size() || shape.cols != psi.size()) {
    throw TalvoError::dimension_mismatch("evolution requires a square operator matching the state");
  }
  if (t == 0.0) return {psi.begin(), psi.end()};
  if (controls.krylov) {
    if (!finite(t))
      throw TalvoError::invalid_options("invalid exponential coefficient or numerical controls");
    const double times[] = {t};
    std::vector<std::vector<Complex>> states =
        krylov_trajectory(op, psi, times, {controls.dimension, controls.tolerance, controls.max_substeps});
    return std::move(states.front());
  }
  const ExpmActionPlan plan = ExpmActionPlan::make(op, controls.dimension, controls.max_substeps,
                                                   Complex(t, 0.0), controls.tolerance);
  return plan.apply(op, psi);
}

}  // namespace talvo::solve
