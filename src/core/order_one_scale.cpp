#include "core/order_one_scale.hpp"

#include <cmath>
#include <cstddef>

namespace talvo {

int order_one_scaling_exponent(std::span<const Complex> values) noexcept {
  const double* p = reinterpret_cast<const double*>(values.data());
  double largest = 0.0;
  for (std::size_t i = 0; i < 2 * values.size(); ++i) largest = std::fmax(largest, std::fabs(p[i]));
  if (!std::isfinite(largest) || largest == 0.0) return 0;
  return std::ilogb(largest);
}

void scale_by_power_of_two(std::span<Complex> values, int exponent) noexcept {
  if (exponent == 0) return;
  double* p = reinterpret_cast<double*>(values.data());
  for (std::size_t i = 0; i < 2 * values.size(); ++i) p[i] = std::ldexp(p[i], exponent);
}

}  // namespace talvo
