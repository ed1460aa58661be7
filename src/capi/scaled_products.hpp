#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/complex.hpp"

namespace talvo::capi {

// A linear result formed at order one (its input times 2^-shift) back at its
// input's size, entry by entry, refused at the first entry that cannot be
// written as a finite double: InvalidOptions "{subject}: the product
// overflows at entry {at}: its modulus is about {size}, beyond the largest
// double (about 1.8e308); {remedy}". A shift of 0 only checks.
void scale_back_or_refuse(const std::string& subject, std::span<Complex> product, int shift,
                          const std::string& remedy);

// Whether every part of every entry is finite.
bool all_finite(std::span<const Complex> values) noexcept;

}  // namespace talvo::capi
