#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

namespace talvo {

// sqrt(sum_i re_i^2 + im_i^2) over the n pairs (re_i, im_i) that part(i)
// returns, without the squares deciding it: the plain sum where it lies
// safely inside the double range, otherwise a second pass over the pairs
// scaled by the power of two of their largest part, so that a norm near
// 1e200 or 1e-200 is written as it is rather than as infinity or zero.
// part(i) is called once or twice per i and must give the same pair each
// time. A NaN part gives NaN; an infinite one infinity.
template <typename Part>
double scaled_pair_norm(std::size_t n, Part&& part) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<double, double> p = part(i);
    sum += p.first * p.first + p.second * p.second;
  }
  if (sum == 0.0 || (sum >= 0x1p-900 && sum <= 0x1p900) || std::isnan(sum)) return std::sqrt(sum);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<double, double> p = part(i);
    largest = std::fmax(largest, std::fmax(std::fabs(p.first), std::fabs(p.second)));
  }
  if (!std::isfinite(largest) || largest == 0.0) return std::sqrt(sum);
  const int e = std::ilogb(largest);
  double scaled = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<double, double> p = part(i);
    const double re = std::ldexp(p.first, -e);
    const double im = std::ldexp(p.second, -e);
    scaled += re * re + im * im;
  }
  return std::ldexp(std::sqrt(scaled), e);
}

}  // namespace talvo
