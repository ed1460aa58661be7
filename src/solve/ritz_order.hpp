#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// The order in which a partial solve reports its eigenpairs: positions of
// `values` stably sorted by the target's key (ascending values for
// SmallestAlgebraic and BothEnds, descending for LargestAlgebraic,
// ascending or descending |value| for the magnitude targets, ascending
// |value - sigma| for Shift), compared by the IEEE total order. Equal keys
// keep their positions' order.
std::vector<std::size_t> ritz_order(std::span<const double> values, const EigshTarget& target);

// NaN-aware convergence test of a Ritz pair: residual <= tol * max(|value|,
// 1), where a NaN value counts as 1 and a NaN residual never converges.
bool ritz_converged(double value, double residual, double tolerance) noexcept;

}  // namespace talvo::solve
