#pragma once

#include <span>
#include <vector>

#include "dynamics/evolution_options.hpp"
#include "operator/operator.hpp"

namespace talvo::solve {

// Evolves every column from time 0 to each output time of the controls,
// columns one after another on the calling thread. With `krylov` set:
// exp(-i t A) psi by the adaptive Krylov route, the step errors summed
// along the whole grid within tolerance relative to ||psi|| (at every norm), at
// most max_substeps projections per column; A must be Hermitian within
// 1e-12. With `krylov` clear: exp((t_i - t_{i-1}) A) psi per output
// interval by a Taylor plan. Errors, in this order: InvalidOptions "a state
// batch must contain at least one column"; the controls' validation; per
// column DimensionMismatch "evolution operator and initial state do not
// match", then (first column, Krylov route) NotHermitian, then (first
// column) the trajectory size check; the route's errors (either route:
// UnsupportedBackend "time evolution to t = {t} produced non-finite values"
// for a finite column whose state at t is not finite). Nothing partial is
// returned.
StateBatchTrajectory evolve_batch(const Operator& op, std::span<const std::vector<Complex>> columns,
                                  EvolutionOptions controls);

// The check of column `column` of `columns` against an operator of `shape`:
// DimensionMismatch "evolution operator and initial state do not match:
// needs state length {n}, got {length}" (with " (vector {column})" in a
// batch of several), or ": the operator is {r} x {c}, not square".
void require_evolution_state(Shape shape, std::size_t length, std::size_t column, std::size_t columns);

}  // namespace talvo::solve
