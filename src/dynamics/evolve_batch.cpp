/*
 * Evolves a batch of state vectors under one operator and regroups the results by output time.
 * Each column runs by itself, through the Krylov route or a chain of Taylor steps, and its states
 * are then moved into the slots of their times. Column lengths are checked as the loop reaches
 * them, so a mismatch in a later column surfaces only after the earlier ones are evolved, and the
 * exception discards their results. In a batch of several, two callbacks give the Krylov route
 * figures taken over all the columns.
 */
#include "dynamics/evolve_batch.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/thresholds.hpp"
#include "dynamics/krylov_route.hpp"
#include "error/talvo_error.hpp"
#include "operator/expm_action_plan.hpp"

namespace talvo::solve {
namespace {

// exp((t_i - t_{i-1}) A) per output interval, from time 0.
std::vector<std::vector<Complex>> taylor_trajectory(const Operator& op, std::span<const Complex> column,
                                                    const EvolutionOptions& controls) {
  std::vector<std::vector<Complex>> states;
  states.reserve(controls.times.size());
  std::vector<Complex> psi(column.begin(), column.end());
  // A column that starts with a non-finite value is carried through without an error; the check
  // below refuses only a finite one that stops being finite.
  const bool finite_input = finite_state(column);
  double previous = 0.0;
  for (const double t : controls.times) {
    const double delta = t - previous;
    // Times 0, 0.5 and 2 give deltas 0, 0.5 and 1.5: the first stores the input unchanged, the
    // others continue from the latest psi.
    if (delta != 0.0) {
      const ExpmActionPlan plan = ExpmActionPlan::make(op, controls.dimension, controls.max_substeps,
                                                       Complex(delta, 0.0), controls.tolerance);
      psi = plan.apply(op, psi);
      if (finite_input && !finite_state(psi)) throw non_finite_evolution(t);
    }
    states.push_back(psi);
    previous = t;
  }
  return states;
}

}  // namespace

void require_evolution_state(Shape shape, std::size_t length, std::size_t column, std::size_t columns) {
  if (shape.rows == shape.cols && length == shape.rows) return;
  std::string numbers = shape.rows != shape.cols ? ": the operator is " + std::to_string(shape.rows) + " x " +
                                                       std::to_string(shape.cols) + ", not square"
                                                 : ": needs state length " + std::to_string(shape.rows) +
                                                       ", got " + std::to_string(length);
  if (columns > 1) numbers += " (vector " + std::to_string(column) + ")";
  throw TalvoError::dimension_mismatch("evolution operator and initial state do not match" + numbers);
}

StateBatchTrajectory evolve_batch(const Operator& op, std::span<const std::vector<Complex>> columns,
                                  EvolutionOptions controls) {
  if (columns.empty()) throw TalvoError::invalid_options("a state batch must contain at least one column");
  controls.validate();
  const std::size_t count = controls.times.size();
  KrylovRouteControls krylov{controls.dimension, controls.tolerance, controls.max_substeps, {}, {}};
  // The largest rounding rate of the columns, found once, when a column's
  // refusal names the tolerance that meets every column's floor.
  std::optional<double> largest_rate;
  // Both callbacks capture locals by reference, so they must not outlive this call.
  if (columns.size() > 1) {
    krylov.batch_floor_rate = [&] {
      if (!largest_rate) {
        largest_rate = 0.0;
        // This can run while an early column evolves, before later lengths are checked, so
        // mismatched columns are skipped here and left for the main loop to refuse.
        for (const std::vector<Complex>& column : columns)
          if (column.size() == op.rows())
            largest_rate = std::fmax(*largest_rate, krylov_floor_rate(op, column, controls.dimension, controls.times));
      }
      return *largest_rate;
    };
    krylov.batch_follow_up = [&](const KrylovRouteControls& advised, std::span<const double> times) {
      FloorFollowUp most;
      for (const std::vector<Complex>& column : columns) {
        if (column.size() != op.rows()) continue;
        FloorFollowUp one = krylov_floor_follow_up(op, column, times, advised);
        if (one.exceeds(most)) most = std::move(one);
      }
      return most;
    };
  }

  StateBatchTrajectory result;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    require_evolution_state(op.shape(), columns[c].size(), c, columns.size());
    // Done once, after the first column has proved the operator square; the size check precedes
    // the allocation it guards.
    if (c == 0) {
      if (controls.krylov && !op.is_hermitian(kHermitianTolerance)) throw TalvoError::not_hermitian();
      require_holdable_trajectory(count, columns.size(), op.rows());
      result.states.assign(count, {});
      for (auto& slot : result.states) slot.reserve(columns.size());
    }
    std::vector<std::vector<Complex>> states = controls.krylov
                                                   ? krylov_trajectory(op, columns[c], controls.times, krylov)
                                                   : taylor_trajectory(op, columns[c], controls);
    // Appending in column order makes states[i][c] column c at time i.
    for (std::size_t i = 0; i < count; ++i) result.states[i].push_back(std::move(states[i]));
  }
  // Every column reads controls.times, so the move waits until the loop has ended.
  result.times = std::move(controls.times);
  return result;
}

}  // namespace talvo::solve
