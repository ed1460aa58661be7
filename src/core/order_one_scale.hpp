#pragma once

#include <span>

#include "core/complex.hpp"

namespace talvo {

// The power of two 2^e that brings the largest real or imaginary part of a
// vector into [1, 2): linear analyses run on the vector times 2^-e, so that
// neither overflow nor the zero threshold depends on its norm. 0 for a zero
// vector or one with infinite or NaN entries.
int order_one_scaling_exponent(std::span<const Complex> values) noexcept;

// Every part of every entry times 2^exponent (exact unless it over- or
// underflows); nothing for exponent 0.
void scale_by_power_of_two(std::span<Complex> values, int exponent) noexcept;

}  // namespace talvo
