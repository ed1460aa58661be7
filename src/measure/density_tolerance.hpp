#pragma once

namespace talvo::measure {

// Tolerance of a supplied density matrix's Hermiticity and real trace,
// relative to its real trace, so that a density and any positive multiple of
// it pass or fail together.
inline constexpr double kDensityTolerance = 1e-10;

}  // namespace talvo::measure
