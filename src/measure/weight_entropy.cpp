#include "measure/weight_entropy.hpp"

#include <cmath>
#include <limits>

#include "core/complex.hpp"
#include "core/thresholds.hpp"

namespace talvo::measure {
namespace {

// The kept weights in units of the largest: w / w_max in (0, 1], the largest
// exactly 1, and their sum in [1, n].
struct KeptWeights {
  double largest = 0.0;
  double floor = 0.0;
  double scaled_sum = 0.0;
  bool finite = true;

  bool empty() const noexcept { return !(scaled_sum > 0.0); }
  bool kept(double w) const noexcept { return w > floor; }
  double scaled(double w) const noexcept { return w / largest; }
  // The normalised weight q = w / (sum of kept weights).
  double normalised(double w) const noexcept { return scaled(w) / scaled_sum; }
};

KeptWeights kept_weights(std::span<const double> weights, std::size_t rounding_count) noexcept {
  KeptWeights k;
  for (const double w : weights) {
    if (!finite(w)) {
      k.finite = false;
      return k;
    }
    if (w > k.largest) k.largest = w;
  }
  k.floor = entropy_weight_floor(weights, rounding_count);
  if (!(k.largest > 0.0)) return k;
  for (const double w : weights) {
    if (k.kept(w)) k.scaled_sum += k.scaled(w);
  }
  return k;
}

double shannon(std::span<const double> weights, const KeptWeights& k) noexcept {
  double sum = 0.0;
  for (const double w : weights) {
    if (!k.kept(w)) continue;
    const double q = k.normalised(w);
    sum += q * -std::log(q);
  }
  return sum + 0.0;
}

}  // namespace

double entropy_weight_floor(std::span<const double> weights, std::size_t rounding_count) noexcept {
  double largest = 0.0;
  for (const double w : weights) {
    if (w > largest) largest = w;
  }
  return largest * (static_cast<double>(rounding_count) * kZeroTolerance);
}

double entropy_weight_floor(std::span<const double> weights) noexcept {
  return entropy_weight_floor(weights, weights.size());
}

double von_neumann_entropy(std::span<const double> weights) noexcept {
  return von_neumann_entropy(weights, weights.size());
}

std::optional<double> renyi_entropy(std::span<const double> weights, double alpha) noexcept {
  return renyi_entropy(weights, alpha, weights.size());
}

double von_neumann_entropy(std::span<const double> weights, std::size_t rounding_count) noexcept {
  const KeptWeights k = kept_weights(weights, rounding_count);
  if (!k.finite) return std::numeric_limits<double>::quiet_NaN();
  if (k.empty()) return 0.0;
  return shannon(weights, k);
}

std::optional<double> renyi_entropy(std::span<const double> weights, double alpha,
                                    std::size_t rounding_count) noexcept {
  const KeptWeights k = kept_weights(weights, rounding_count);
  if (!k.finite) return std::numeric_limits<double>::quiet_NaN();
  if (k.empty()) return std::nullopt;
  const double delta = alpha - 1.0;
  if (delta == 0.0) return shannon(weights, k);
  if (std::abs(delta) < 0.5) {
    // Near order 1: ln sum q^alpha = log1p(sum q (q^delta - 1)), every term
    // of one sign and accurate, so the quotient by delta keeps its digits
    // and tends to the Shannon entropy. A sum near -1 (spread weights at
    // orders above 1) would lose them in log1p; the moments below do not.
    double x = 0.0;
    for (const double w : weights) {
      if (!k.kept(w)) continue;
      const double q = k.normalised(w);
      x += q * std::expm1(delta * std::log(q));
    }
    if (x > -0.5) return -std::log1p(x) / delta + 0.0;
  }
  // sum q^alpha = s^-alpha sum r^alpha with r = w / w_max and s = sum r: the
  // largest r is 1, so the moment lies in [1, n] at every finite order.
  double moment = 0.0;
  for (const double w : weights) {
    if (k.kept(w)) moment += std::pow(k.scaled(w), alpha);
  }
  return (alpha / delta) * std::log(k.scaled_sum) - std::log(moment) / delta + 0.0;
}

}  // namespace talvo::measure
