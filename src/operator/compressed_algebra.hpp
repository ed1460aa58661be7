#pragma once

// The operator algebra on compressed storage ("csc" and "csr") without
// going through sorted entry lists: scaling and conjugation walk the values,
// transposition is one counting pass, a sum merges the two index lists of
// each column (csc) or row (csr). Results equal, entry for entry, those of
// the entry-list path: stored values of modulus at most 2^-52 are ignored,
// results of modulus at most 2^-52 are dropped, each sum is left + factor x
// right, and a non-finite result is InvalidCoupling "triplet index is out of
// bounds or its value is non-finite".

#include <cstdint>

#include "core/complex.hpp"
#include "operator/storage.hpp"

namespace talvo::compressed {

// Whether the algebra here serves this storage.
inline bool serves(const Storage& storage) noexcept {
  return std::holds_alternative<Csc>(storage) || std::holds_alternative<Csr>(storage);
}

// factor x A, or conj(A) when `conjugate` (factor then ignored); same format.
Storage mapped(const Storage& a, Complex factor, bool conjugate);

// A^T, or A^H when `conjugate`, in A's format; `minor_extent` is A's count
// of rows (csc) or columns (csr).
Storage transposed(const Storage& a, std::uint64_t minor_extent, bool conjugate);

// A^T, or A^H when `conjugate`, in the other compressed format: A's major
// lists read as the other orientation, so that no pointer array is built
// for the swapped shape.
Storage reoriented_transpose(const Storage& a, bool conjugate);

// A + factor x B, both in the same compressed format.
Storage combined(const Storage& a, const Storage& b, double factor);

}  // namespace talvo::compressed
