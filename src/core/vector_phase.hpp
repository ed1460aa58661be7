#pragma once

// One phase for every eigenvector the engine answers, whatever route its
// solver took (a library workspace or plane rotations alone, a dense or a
// Krylov solve): the component of largest modulus is made real and positive.
// Components within a relative 1e-8 of the largest count as tied and the
// lowest index among them decides, so that two routes whose vectors differ
// by rounding choose the same component.

#include <span>

#include "core/complex.hpp"

namespace talvo {

// The index of the deciding component (0 for an empty or all-zero vector).
std::size_t phase_component(std::span<const double> v) noexcept;
std::size_t phase_component(std::span<const Complex> v) noexcept;

// Multiplies v by the unit number that makes its deciding component real
// and positive (a sign flip, exact, for real entries, which leaves a zero
// part +0); a zero vector or one with a non-finite entry is left as it is.
void fix_vector_phase(std::span<double> v) noexcept;
void fix_vector_phase(std::span<Complex> v) noexcept;

}  // namespace talvo
