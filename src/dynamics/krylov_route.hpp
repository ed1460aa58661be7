#pragma once

// The adaptive Krylov route of one state over a grid of output times:
// unitary evolution exp(-i t H) psi from time 0, one Lanczos projection
// reused for every output time its error bound allows, shorter steps found
// by halving and bisection where it allows none.

#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"

namespace talvo::solve {

struct KrylovRouteControls {
  // The Lanczos step limit of each projection.
  std::uint64_t dimension = 0;
  // The error budget of one step, relative to max(1, ||psi||).
  double step_budget = 0.0;
  // The number of projections the whole grid may use.
  std::uint64_t max_substeps = 0;
};

// The states of `column` (length n, the operator's size) at each of the
// `times`, in order. NotConverged (max_substeps, remaining distance) when
// the budget of projections runs out before the last output time, and
// NotConverged (projections so far, +inf) for a distance between output
// times that is not finite; the projection's errors pass unchanged.
// `projections`, when given, receives the number of projections built.
std::vector<std::vector<Complex>> krylov_trajectory(const LinearOperator& op, std::span<const Complex> column,
                                                    std::span<const double> times,
                                                    const KrylovRouteControls& controls,
                                                    std::uint64_t* projections = nullptr);

}  // namespace talvo::solve
