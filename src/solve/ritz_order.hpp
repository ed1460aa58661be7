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

// The residual a pair may keep and still count as converged:
// tol * max(|value|, min(1, scale)), where `scale` is the operator's norm
// or a lower bound of it (which only makes the test stricter). Operators of
// norm 1 or more keep the plain tol * max(|value|, 1); a small operator is
// judged relative to its own size. A NaN value counts as min(1, scale).
double converged_residual(double value, double tolerance, double scale) noexcept;

// NaN-aware convergence test of a Ritz pair against converged_residual; a
// NaN residual never converges.
bool ritz_converged(double value, double residual, double tolerance, double scale) noexcept;

}  // namespace talvo::solve
