#pragma once

// A cheap look at where the spectrum of a Hermitian operator lies: the
// extreme Ritz values of a short Lanczos run from a seeded start. They lie
// inside the spectrum, and the spectrum's ends may lie somewhat beyond them.

#include <cstdint>
#include <optional>

#include "operator/linear_operator.hpp"

namespace talvo::solve {

// Products of the operator the estimate takes at most; within the order
// whose tridiagonal eigenproblem needs no workspace of the dense library.
inline constexpr std::uint64_t kLevelRangeSteps = 20;

struct LevelRange {
  double low = 0.0;
  double high = 0.0;
};

// The smallest and largest Ritz values of at most kLevelRangeSteps
// Lanczos steps (three vectors of the operator's length held at once), from
// the seeded start vector; nothing when the operator's products are not
// finite or the small eigenproblem fails. Errors of the operator pass on.
std::optional<LevelRange> estimate_level_range(const LinearOperator& a, std::uint64_t seed);

}  // namespace talvo::solve
