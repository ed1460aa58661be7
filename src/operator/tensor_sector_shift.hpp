#pragma once

// Terms from one tensor basis into another of the same factor lattices whose
// factors keep other sectors (say one particle more in a factor). A tensor
// state is the flat index of its factors' positions, so the images cannot be
// located by their flat index in the other tensor: each factor's images are
// located in the target's factor (reduced there as a single basis would),
// and the target position is formed from the target's strides.
//
// apply_tensor_sector_shift(source, target, terms, x, y): y = (sum of
//   terms) x as apply_sector_shift answers it; `source` and `target` are
//   tensors (possibly reversed views) with factor lattices alike (the
//   caller checks). DimensionMismatch before y is touched when a length is
//   wrong.

#include <span>

#include "basis/packed_basis.hpp"
#include "operator/operator_terms.hpp"

namespace talvo {

// The tensor behind a basis (through reversed views), or null.
const PackedTensorBasis* tensor_behind(const PackedBasis& basis) noexcept;

void apply_tensor_sector_shift(const PackedBasis& source, const PackedBasis& target,
                               std::span<const OperatorSpec> terms, std::span<const Complex> x,
                               std::span<Complex> y);

}  // namespace talvo
