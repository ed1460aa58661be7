#pragma once

#include <algorithm>
#include <cmath>

#include "core/complex.hpp"

namespace talvo {

// The Hermiticity test of an entry v against its mirror entry m (the entry
// at the transposed position). The operator test (`hermitian_pair_*_at`)
// weighs d = |v - conj(m)| against tolerance x the operator's scale, the
// largest entry modulus (`hermitian_scale`), so that a Hermitian operator
// passes at any coupling and a non-Hermitian one fails at any coupling.
// Builders, `Operator::is_hermitian` and the dense eigensolver all use it, so
// an operator one accepts no other refuses. The plain pair test weighs d
// against tolerance x max(1, |v|, |m|) (for quantities with a natural unit).
namespace hermitian_detail {

// -1 within the bound, +1 beyond it, 0 when the comparison is undefined (a
// NaN difference or bound).
inline int compare(Complex v, Complex m, double tolerance) noexcept {
  const double re = v.real() - m.real();
  const double im = v.imag() + m.imag();
  // hypot(a, b) <= |a| + |b|: a pair that passes by the sum needs no more.
  if (std::fabs(re) + std::fabs(im) <= tolerance) return -1;
  const double d = std::hypot(re, im);
  const double bound =
      tolerance * std::max({1.0, std::hypot(v.real(), v.imag()), std::hypot(m.real(), m.imag())});
  if (bound >= d) return -1;
  if (d > bound) return 1;
  return 0;
}

// The same against tolerance x scale; an infinite difference always breaks.
inline int compare_at(Complex v, Complex m, double tolerance, double scale) noexcept {
  const double re = v.real() - m.real();
  const double im = v.imag() + m.imag();
  const double bound = tolerance * scale;
  if (re == 0.0 && im == 0.0 && bound >= 0.0) return -1;
  const double d = std::hypot(re, im);
  if (std::isinf(d)) return 1;
  if (bound >= d) return -1;
  if (d > bound) return 1;
  return 0;
}

}  // namespace hermitian_detail

// The scale of a matrix for the operator test, folded entry by entry:
// start at 0 and pass every stored entry. The largest entry modulus.
inline double hermitian_scale(double scale, Complex v) noexcept {
  const double a = std::hypot(v.real(), v.imag());
  return a > scale ? a : scale;
}

// Whether the pair passes the operator test at `scale`; an undefined
// comparison (NaN) fails.
inline bool hermitian_pair_within_at(Complex v, Complex m, double tolerance, double scale) noexcept {
  return hermitian_detail::compare_at(v, m, tolerance, scale) < 0;
}

// Whether the pair is known to break the operator test at `scale`; an
// undefined comparison (NaN) does not break it.
inline bool hermitian_pair_breaks_at(Complex v, Complex m, double tolerance, double scale) noexcept {
  return hermitian_detail::compare_at(v, m, tolerance, scale) > 0;
}

// Whether the pair passes the test; an undefined comparison (NaN) fails.
inline bool hermitian_pair_within(Complex v, Complex m, double tolerance) noexcept {
  return hermitian_detail::compare(v, m, tolerance) < 0;
}

// Whether the pair is known to break the test; an undefined comparison (NaN)
// does not break it (the caller lets such values reach a later check).
inline bool hermitian_pair_breaks(Complex v, Complex m, double tolerance) noexcept {
  return hermitian_detail::compare(v, m, tolerance) > 0;
}

}  // namespace talvo
