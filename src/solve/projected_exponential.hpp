#pragma once

// The real-time propagator exp(-i t A) v evaluated in the Krylov space of a
// Lanczos projection of v, and an a-posteriori bound on its error. Neither
// applies the operator; a projection serves any number of times t.

#include <cstdint>
#include <vector>

#include "core/complex.hpp"
#include "solve/lanczos_projection.hpp"

namespace talvo::solve {

// ||v|| Q exp(-i t T) e_1 as `dimension` complex numbers, rescaled to the
// norm ||v|| when its own norm is finite and above 2^-52; zeros for the empty
// projection.
std::vector<Complex> projected_exponential_action(const LanczosProjection& projection,
                                                  std::uint64_t dimension, double t);

// 1.25 beta_k times the Simpson estimate of the integral over s from 0 to t
// of ||v|| |e_k^T exp(-i s T) e_1|, with 16 to 256 intervals; 0 for t = 0
// (however short a nonzero step, its bound is estimated: an operator of
// large scale turns it through a real phase), for the empty projection, for a projection spanning the
// whole space (k = dimension, which the projection keeps orthonormal) and
// after breakdown (beta_k <= 1e-14 of the operator's scale). Beyond 60 half periods of the phase
// (spread of the Ritz values times |t| / pi), where the samples cannot
// resolve the integrand, the integral is bounded by |t| times the
// integrand's largest possible value instead. Never NaN: an estimate that
// is not a number is +inf.
double projected_exponential_error_bound(const LanczosProjection& projection, std::uint64_t dimension,
                                         double t);

}  // namespace talvo::solve
