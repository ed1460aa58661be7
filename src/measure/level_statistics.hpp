#pragma once

#include <span>

namespace talvo::measure {

// The mean ratio min(s_k, s_k+1) / max(s_k, s_k+1) of adjacent level spacings
// of an ascending spectrum; NaN when a spacing is exactly zero.
// InvalidOptions "level-spacing statistics require at least three finite
// values" or "level spectrum must be sorted in ascending order".
double mean_level_spacing(std::span<const double> levels);

}  // namespace talvo::measure
