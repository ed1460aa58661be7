#include "dynamics/expm_action.hpp"

#include <string>

#include "core/number_format.hpp"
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
      throw TalvoError::invalid_options("the evolution time must be finite, got " + format_shortest(t));
    // One Krylov vector holds only psi itself: its error bound can be met
    // only by steps too short to matter (or for an eigenvector), so such a
    // projection is refused at once rather than after the whole budget of
    // projections. A space of one state is whole, and exact.
    if (controls.dimension < 2 && psi.size() > 1) {
      throw TalvoError::invalid_options(
          "the Krylov exponential needs a Krylov dimension of at least 2, got " +
          std::to_string(controls.dimension));
    }
    const double times[] = {t};
    std::vector<std::vector<Complex>> states =
        krylov_trajectory(op, psi, times, {controls.dimension, controls.tolerance, controls.max_substeps, {}, {}});
    return std::move(states.front());
  }
  const ExpmActionPlan plan = ExpmActionPlan::make(op, controls.dimension, controls.max_substeps,
                                                   Complex(t, 0.0), controls.tolerance);
  std::vector<Complex> out = plan.apply(op, psi);
  if (finite_state(psi) && !finite_state(out)) throw non_finite_evolution(t);
  return out;
}

}  // namespace talvo::solve
