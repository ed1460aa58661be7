#pragma once

#include <algorithm>
#include <cmath>

#include "core/complex.hpp"

namespace talvo {

// The one Hermiticity test of an entry v against its mirror entry m (the
// entry at the transposed position): d = |v - conj(m)| compared with
// tolerance x max(1, |v|, |m|). Builders, `Operator::is_hermitian` and the
// dense eigensolver all use it, so an operator one accepts no other refuses.
namespace hermitian_detail {

// -1 within the bound, +1 beyond it, 0 when the comparison is undefined (a
// NaN difference or bound).
inline int compare(Complex v, Complex m, double tolerance, double floor = 1.0) noexcept {
  const double re = v.real() - m.real();
  const double im = v.imag() + m.imag();
  // hypot(a, b) <= |a| + |b|: a pair that passes by the sum needs no more.
  if (std::fabs(re) + std::fabs(im) <= tolerance * floor) return -1;
  const double d = std::hypot(re, im);
  const double bound =
      tolerance * std::max({floor, std::hypot(v.real(), v.imag()), std::hypot(m.real(), m.imag())});
  if (bound >= d) return -1;
  if (d > bound) return 1;
  return 0;
}

}  // namespace hermitian_detail

// Whether the pair passes the test; an undefined comparison (NaN) fails.
inline bool hermitian_pair_within(Complex v, Complex m, double tolerance) noexcept {
  return hermitian_detail::compare(v, m, tolerance) < 0;
}

// The test relative to the operator's scale: the floor 1 of the bound is
// replaced by `scale` (for instance the operator's largest entry), so that
// s A passes or fails with A for every s.
inline bool hermitian_pair_within_scale(Complex v, Complex m, double tolerance, double scale) noexcept {
  return hermitian_detail::compare(v, m, tolerance, scale) < 0;
}

// Whether the pair is known to break the test; an undefined comparison (NaN)
// does not break it (the caller lets such values reach a later check).
inline bool hermitian_pair_breaks(Complex v, Complex m, double tolerance) noexcept {
  return hermitian_detail::compare(v, m, tolerance) > 0;
}

// The test of a pair against a bound set by the whole matrix instead of the
// pair: |v - conj(m)| compared with tolerance x scale, where scale is the
// largest entry modulus of the matrix. A matrix and every nonzero multiple of
// it pass or fail together, and entries far below the matrix's size are held
// to its rounding, not to their own. An undefined comparison (NaN) breaks it.
inline bool hermitian_pair_breaks_at_scale(Complex v, Complex m, double tolerance, double scale) noexcept {
  const double d = std::hypot(v.real() - m.real(), v.imag() + m.imag());
  return !(d <= tolerance * scale);
}

}  // namespace talvo
