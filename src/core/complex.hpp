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

// a b by the textbook formula, without the recovery of infinite parts that
// std::complex's product makes for NaN results: for loops over entries.
inline Complex plain_product(Complex a, Complex b) noexcept {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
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
