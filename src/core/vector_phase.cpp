/*
 * Removes the arbitrary phase of a vector in place. Both fix_vector_phase overloads leave early on
 * empty or non-finite input, ask phase_component for the index that decides, and then rotate or
 * negate the whole vector by that one entry.
 */
#include "core/vector_phase.hpp"

#include <cmath>

namespace talvo {
namespace {

constexpr double kTiedModulus = 1.0 - 1e-8;

template <typename T, typename Modulus>
std::size_t deciding_component(std::span<const T> v, Modulus modulus) noexcept {
  double largest = 0.0;
  for (const T& x : v) {
    const double m = modulus(x);
    // A NaN modulus fails this comparison and is never taken as the largest.
    if (m > largest) largest = m;
  }
  const double tied = largest * kTiedModulus;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // For moduli 1 - 1e-9 and 1, index 0 is returned although index 1 is larger.
    if (largest > 0.0 && modulus(v[i]) >= tied) return i;
  }
  return 0;
}

template <typename T>
bool all_finite(std::span<const T> v) noexcept {
  for (const T& x : v) {
    if (!finite(x)) return false;
  }
  return true;
}

}  // namespace

std::size_t phase_component(std::span<const double> v) noexcept {
  return deciding_component(v, [](double x) { return std::fabs(x); });
}

std::size_t phase_component(std::span<const Complex> v) noexcept {
  return deciding_component(v, [](const Complex& x) { return std::hypot(x.real(), x.imag()); });
}

void fix_vector_phase(std::span<double> v) noexcept {
  if (v.empty() || !all_finite(std::span<const double>(v))) return;
  const std::size_t k = phase_component(v);
  // 0 - x keeps a zero +0 (its text is not longer).
  if (v[k] < 0.0) {
    for (double& x : v) x = 0.0 - x;
  }
}

void fix_vector_phase(std::span<Complex> v) noexcept {
  if (v.empty() || !all_finite(std::span<const Complex>(v))) return;
  const std::size_t k = phase_component(v);
  const Complex z = v[k];
  const double modulus = std::hypot(z.real(), z.imag());
  if (!(modulus > 0.0)) return;
  if (z.imag() == 0.0) {
    // A real deciding component: a sign flip keeps real vectors real.
    if (z.real() < 0.0) {
      for (Complex& x : v) x = Complex(0.0 - x.real(), 0.0 - x.imag());
    }
    return;
  }
  // The conjugate of z over its modulus: 3 + 4i gives 0.6 - 0.8i, and their product is 5.
  const Complex unit(z.real() / modulus, -z.imag() / modulus);
  for (Complex& x : v) x *= unit;
  // Rounding in the product could leave a tiny imaginary part here, so the exact form is stored.
  v[k] = Complex(modulus, 0.0);
}

}  // namespace talvo
