#pragma once

// Samples brought to order-one size before an analysis that answers for the
// normalised sample: the sample times the power of two that brings its
// largest part into [1, 2). The scaling is exact (short of underflow far
// below the largest part), so it changes no answer, but neither an overflow
// of a squared norm nor the zero threshold of a norm or a lift depends on the
// sample's size; only a zero sample stays refused. Non-finite samples are
// returned as they are, for the analysis's own checks.

#include <span>
#include <vector>

#include "core/complex.hpp"

namespace talvo::measure {

// The scaled sample, held in `storage`, or the sample itself when its
// largest part lies in [1, 2) already (or it is zero or not finite).
std::span<const Complex> near_unit_scale(std::span<const Complex> values, std::vector<Complex>& storage);
std::span<const double> near_unit_scale(std::span<const double> values, std::vector<double>& storage);

}  // namespace talvo::measure
