#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "solve/eigsh_options.hpp"

namespace talvo::solve {

// The positions of the eigenvalues that `target` chooses, in selection
// order. Values compare by the IEEE total order (a NaN magnitude ranks above
// +inf); equal keys keep the lower position first. Every target but BothEnds
// returns the first min(L, k) positions of its ordering (values ascending or
// descending, |value| ascending or descending, |value - sigma| ascending).
// BothEnds takes floor(k/2) positions from the low end of the ascending
// order and k - floor(k/2) from its high end (walking down), then orders the
// collected positions by value, stably, so equal values keep the order of
// collection. The values themselves are never reordered.
std::vector<std::size_t> select_indices(std::span<const double> values, const EigshTarget& target,
                                        std::uint64_t k);

}  // namespace talvo::solve
