#pragma once

#include <cmath>
#include <complex>

namespace talvo {

using Complex = std::complex<double>;

// Whether a value is finite (neither infinite nor NaN).
inline bool finite(double value) noexcept { return std::isfinite(value); }

// Whether both parts are finite (neither infinite nor NaN).
inline bool finite(Complex value) noexcept {
  return std::isfinite(value.real()) && std::isfinite(value.imag());
}

}  // namespace talvo
