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

// hypot(re, im) > bound, the same answer for every input (NaN included),
// with hypot called only in the narrow band where max(|re|, |im|) <= hypot
// <= sqrt(2) max(|re|, |im|) does not decide: for inner loops that drop
// negligible amplitudes.
inline bool modulus_exceeds(double re, double im, double bound) noexcept {
  if (std::isnan(re) || std::isnan(im)) return std::hypot(re, im) > bound;
  const double a = std::fabs(re), b = std::fabs(im);
  const double m = a < b ? b : a;
  if (m > bound) return true;
  if (m * 1.5 <= bound) return false;
  return std::hypot(re, im) > bound;
}

}  // namespace talvo
