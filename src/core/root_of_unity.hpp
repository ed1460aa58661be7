#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/complex.hpp"

namespace talvo {

// exp(-2 pi i r / n) for 0 <= r < n, n > 0, with the four quarter values
// exact (1, -i, -1, i) and r and n - r giving exact conjugates, so that the
// characters of a sector keep the operators built with them Hermitian.
inline Complex root_of_unity(std::uint64_t r, std::uint64_t n) noexcept {
  r %= n;
  if (r == 0) return Complex(1.0, 0.0);
  // r / n as an exact quarter, when it is one.
  if (n % 4 == 0 && r % (n / 4) == 0) {
    switch (r / (n / 4)) {
      case 1: return Complex(0.0, -1.0);
      case 2: return Complex(-1.0, 0.0);
      default: return Complex(0.0, 1.0);
    }
  }
  if (n % 2 == 0 && 2 * r == n) return Complex(-1.0, 0.0);
  const bool upper = r > n - r;
  const std::uint64_t q = upper ? n - r : r;
  const double angle = (static_cast<double>(q) * -2.0 * std::numbers::pi) / static_cast<double>(n);
  const Complex c(std::cos(angle), std::sin(angle));
  return upper ? std::conj(c) : c;
}

}  // namespace talvo
