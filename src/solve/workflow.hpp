#pragma once

#include <complex>
#include <span>

#include "core/complex.hpp"

namespace talvo {

namespace workflow {

// <a, b> = sum conj(a_i) b_i over the common length, accumulated one term at
// a time from index 0 (results do not depend on vector width or threads).
inline Complex state_inner(std::span<const Complex> a, std::span<const Complex> b) noexcept {
  const std::size_t length = a.size() < b.size() ? a.size() : b.size();
  const Complex* pa = a.data();
  const Complex* pb = b.data();
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double ar = pa[i].real();
    const double ai = pa[i].imag();
    const double br = pb[i].real();
    const double bi = pb[i].imag();
    re += ar * br + ai * bi;
    im += ar * bi - ai * br;
  }
  return {re, im};
}

}  // namespace workflow
}  // namespace talvo
