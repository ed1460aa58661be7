#pragma once

// The named numeric thresholds every layer shares.

namespace talvo {

// 2^-52: a matrix entry, amplitude or sum of modulus at or below this counts
// as zero and is dropped, and a norm at or below it may not be divided by.
inline constexpr double kZeroTolerance = 0x1p-52;

// Tolerance of phase, closure and norm comparisons of symmetries and orbits.
inline constexpr double kPhaseTolerance = 1e-10;

// Symmetrised amplitudes of the built-in chain reductions at or below this
// modulus are dropped before an orbit is checked.
inline constexpr double kSymmetrisedZero = 1e-12;

// Relative Hermiticity tolerance: |a_ij - conj(a_ji)| may not exceed it times
// the operator's largest entry modulus (see core/hermitian.hpp).
inline constexpr double kHermitianTolerance = 1e-12;

// DGKS factor 1/sqrt(2): a second orthogonalisation pass runs when a pass
// leaves at most this fraction of the norm.
inline constexpr double kDgksFactor = 0.7071067811865476;

// Krylov breakdown: a remaining norm at or below this ends a recurrence, and
// orthonormalisation refuses such a vector as dependent.
inline constexpr double kBreakdown = 1e-14;

}  // namespace talvo
