#pragma once

#include <complex>
#include <span>

#include "core/complex.hpp"

namespace talvo {

// A factorisation of (A - sigma I) for one fixed shift. Immutable once built:
// every solve works in its own buffers, so one solver may serve several
// threads at once. Solves write x with (A - sigma I) x = b into `out`; a
// failed solve leaves `out` untouched.
class ShiftedLinearSolver {
 public:
  virtual ~ShiftedLinearSolver() = default;

  virtual void solve(std::span<const Complex> b, std::span<Complex> out) const = 0;
  // True when the factorisation is real, so that `solve_real` is available.
  virtual bool supports_real() const = 0;
  virtual void solve_real(std::span<const double> b, std::span<double> out) const = 0;
};

}  // namespace talvo
