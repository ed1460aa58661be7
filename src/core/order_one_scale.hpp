#pragma once

#include <span>

#include "core/complex.hpp"

namespace talvo {

// The power of two 2^e that brings the largest real or imaginary part of a
// vector into [1, 2): linear analyses run on the vector times 2^-e, so that
// neither overflow nor the zero threshold depends on its norm. 0 for a zero
// vector or one with infinite or NaN entries.
int order_one_scaling_exponent(std::span<const Complex> values) noexcept;

// The Euclidean norm formed at order one (the squares of the vector times
// 2^-e, e as above), so that it overflows only where the norm itself is
// beyond the double range, and keeps its digits for tiny vectors.
double scaled_norm(std::span<const Complex> values) noexcept;

// Every part of every entry times 2^exponent (exact unless it over- or
// underflows); nothing for exponent 0.
void scale_by_power_of_two(std::span<Complex> values, int exponent) noexcept;

// value times e^exponent, formed as value e^r 2^k (exponent = k ln 2 + r,
// |r| <= ln 2 / 2): a product far below or above 1 is rounded once, into
// the subnormal range or to infinity, rather than formed from an
// exponential that under- or overflowed on its own. A NaN exponent gives
// NaN.
double times_exponential(double value, double exponent) noexcept;

// Every part of every entry times e^exponent 2^power, rounded once as above.
void scale_by_exponential(std::span<Complex> values, double exponent, long power = 0) noexcept;

}  // namespace talvo
