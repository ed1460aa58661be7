/*
 * Maps vectors between the parent space and the concatenated block coordinates, with the offsets
 * picking the slice of the block vector that belongs to each projector.
 */
#include "block/projection_layout.hpp"

#include <algorithm>
#include <string>

#include "error/talvo_error.hpp"

namespace talvo {
namespace {

std::string length_text(const char* lead, std::uint64_t from, std::uint64_t in_len, const char* out_kind,
                        std::uint64_t out_len, std::size_t x_len, std::size_t y_len) {
  return std::string(lead) + std::to_string(from) + " requires input length " + std::to_string(in_len) +
         " and " + out_kind + " output length " + std::to_string(out_len) + ", got " + std::to_string(x_len) +
         " and " + std::to_string(y_len);
}

}  // namespace

void ProjectionLayout::project(std::span<const Complex> x, std::span<Complex> out) const {
  const std::uint64_t d = block_dim();
  if (x.size() != parent_dim_ || out.size() != d) {
    throw TalvoError::dimension_mismatch(length_text("projecting from parent dimension ", parent_dim_,
                                                     parent_dim_, "block", d, x.size(), out.size()));
  }
  // Slice i runs from offsets_[i] up to but excluding offsets_[i + 1]: with offsets 0, 2, 5 the
  // second projector fills entries 2 to 4. The length check above keeps these subspans in range,
  // since subspan does no checking itself.
  for (std::size_t i = 0; i < projectors_.size(); ++i) {
    projectors_[i]->apply_adjoint(x, out.subspan(offsets_[i], offsets_[i + 1] - offsets_[i]));
  }
}

void ProjectionLayout::lift(std::span<const Complex> c, std::span<Complex> out) const {
  const std::uint64_t d = block_dim();
  if (c.size() != d || out.size() != parent_dim_) {
    throw TalvoError::dimension_mismatch(
        length_text("lifting from block dimension ", d, d, "parent", parent_dim_, c.size(), out.size()));
  }
  // The sum accumulates into out, so it starts from zero; c must not overlap out, or its
  // coefficients would be erased before being read.
  std::fill(out.begin(), out.end(), Complex(0.0, 0.0));
  std::vector<Complex> t(parent_dim_, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < projectors_.size(); ++i) {
    // One scratch vector serves every block, which relies on apply overwriting t rather than
    // adding to it.
    projectors_[i]->apply(c.subspan(offsets_[i], offsets_[i + 1] - offsets_[i]), t);
    for (std::size_t r = 0; r < t.size(); ++r) out[r] += t[r];
  }
}

}  // namespace talvo
