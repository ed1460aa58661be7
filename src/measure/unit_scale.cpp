/*
 * Brings values to order-one size by a power of two, returning the input view itself when no
 * scaling is needed and otherwise a view into storage, which must then outlive the result.
 */
#include "measure/unit_scale.hpp"

#include <cmath>

#include "core/order_one_scale.hpp"

namespace talvo::measure {

std::span<const Complex> near_unit_scale(std::span<const Complex> values, std::vector<Complex>& storage) {
  const int exponent = order_one_scaling_exponent(values);
  if (exponent == 0) return values;
  storage.assign(values.begin(), values.end());
  scale_by_power_of_two(storage, -exponent);
  return storage;
}

std::span<const double> near_unit_scale(std::span<const double> values, std::vector<double>& storage) {
  double largest = 0.0;
  for (const double x : values) largest = std::fmax(largest, std::fabs(x));
  // All-zero input has no usable exponent, and an infinite largest value cannot be scaled down.
  if (!std::isfinite(largest) || largest == 0.0) return values;
  // A largest magnitude of 12 gives exponent 3 and is stored as 1.5.
  const int exponent = std::ilogb(largest);
  if (exponent == 0) return values;
  storage.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) storage[i] = std::ldexp(values[i], -exponent);
  return storage;
}

}  // namespace talvo::measure
