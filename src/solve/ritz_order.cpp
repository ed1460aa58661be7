/*
 * Ranks eigenvalues for a solver target and judges whether their residuals are small enough. The
 * ranking sorts positions, not values, so the result can index any array parallel to the input.
 * The verdict takes its limit from converged_residual, so the two cannot disagree.
 */
#include "solve/ritz_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "core/total_order.hpp"

namespace talvo::solve {

std::vector<std::size_t> ritz_order(std::span<const double> values, const EigshTarget& target) {
  std::vector<DistanceKey> keys(values.size());
  // The defaults, ascending by plain value, serve the targets that no branch below names.
  bool descending = false;
  double sigma = 0.0;
  enum class Key { Value, Magnitude, Distance } key = Key::Value;
  if (std::holds_alternative<eigsh_target::LargestAlgebraic>(target)) {
    descending = true;
  } else if (std::holds_alternative<eigsh_target::SmallestMagnitude>(target)) {
    key = Key::Magnitude;
  } else if (std::holds_alternative<eigsh_target::LargestMagnitude>(target)) {
    key = Key::Magnitude;
    descending = true;
  } else if (const auto* shift = std::get_if<eigsh_target::Shift>(&target)) {
    key = Key::Distance;
    sigma = shift->sigma;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    keys[i] = key == Key::Distance ? distance_key(v, sigma)
                                   : DistanceKey{total_order_key(key == Key::Value ? v : std::fabs(v)), 0};
  }
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Descending order flips the comparison instead of reversing the result, which would also
  // reverse the positions of equal keys.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return descending ? keys[a] > keys[b] : keys[a] < keys[b];
  });
  return order;
}

double converged_residual(double value, double tolerance, double scale) noexcept {
  // A NaN scale (an operator that produced NaN) falls back to 1.
  const double floor = scale >= 0.0 ? std::min(scale, 1.0) : 1.0;
  // With tolerance 1e-8 and scale 0.01, a value of 0.001 is raised to 0.01, giving a limit of
  // 1e-10.
  const double magnitude = std::isnan(value) ? floor : std::max(std::fabs(value), floor);
  return tolerance * magnitude;
}

bool ritz_converged(double value, double residual, double tolerance, double scale) noexcept {
  // A NaN residual makes this comparison false; the negated opposite test would accept it.
  return residual <= converged_residual(value, tolerance, scale);
}

}  // namespace talvo::solve
