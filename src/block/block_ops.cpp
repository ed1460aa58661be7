/*
 * Joins square operators into one block-diagonal operator by gathering their entries in a single
 * triplet list. Construction turns the block shapes into running offsets, and materialization
 * shifts each block's entries by its offset before the operator is built from the list. Entries
 * come from a map's own list where it has one, otherwise from applying the map to unit vectors.
 */
#include "block/block_ops.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace block_detail {

// Blocks of sizes 2, 3 and 1 give offsets 0, 2, 5, 6; an empty list gives just 0, so back() is
// valid throughout.
std::vector<std::uint64_t> block_offsets(std::span<const Shape> shapes) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(shapes.size() + 1);
  offsets.push_back(0);
  for (const Shape& shape : shapes) {
    if (shape.rows != shape.cols) {
      throw TalvoError::dimension_mismatch("block-diagonal operators require square blocks");
    }
    const std::optional<std::uint64_t> next = checked_add(offsets.back(), shape.rows);
    if (!next) throw TalvoError::unsupported_backend("block dimension overflow");
    offsets.push_back(*next);
  }
  return offsets;
}

std::vector<std::uint64_t> block_offsets(const std::vector<SharedLinearOperator>& blocks) {
  std::vector<Shape> shapes;
  shapes.reserve(blocks.size());
  for (const SharedLinearOperator& block : blocks) shapes.push_back(block->shape());
  return block_offsets(shapes);
}

void require_work_vector(std::uint64_t length) {
  if (!holdable(length, sizeof(Complex))) {
    throw TalvoError::dimension_mismatch("a work vector of length " + std::to_string(length) +
                                         " cannot be held");
  }
}

bool keeps_entry(Complex value) noexcept {
  const double a = std::fabs(value.real());
  const double b = std::fabs(value.imag());
  if (a > kZeroTolerance || b > kZeroTolerance) return true;
  // hypot(a, b) <= a + b, so a small sum settles the many rounding residues
  // of cancelled sums without calling hypot.
  if (a + b <= kZeroTolerance) return false;
  // Reached when neither part alone exceeds the tolerance but their sum does, or when a NaN made
  // the tests above false. With both parts at 0.8 of the tolerance the modulus is about 1.13 times
  // it, so the value is kept.
  return std::hypot(a, b) > kZeroTolerance || std::isnan(a + b);
}

std::optional<std::vector<Triplet>> entry_list(const LinearOperator& map) {
  const auto* op = dynamic_cast<const Operator*>(&map);
  if (op == nullptr || storage_is_finite(op->storage())) return map.stored_triplets();
  // An operator's entry list leaves out non-finite values; list them too so
  // that overlaps and sums built from them are not finite either.
  const Dense* dense = std::get_if<Dense>(&op->storage());
  // Non-finite storage of another kind yields no list, which sends append_entries to probing.
  if (dense == nullptr) return std::nullopt;
  std::vector<Triplet> entries;
  const std::uint64_t cols = op->cols();
  for (std::size_t p = 0; p < dense->values.size(); ++p) {
    // Values lie row by row: with 3 columns, position 5 is row 1, column 2.
    if (keeps_entry(dense->values[p])) entries.push_back(Triplet{p / cols, p % cols, dense->values[p]});
  }
  return entries;
}

void append_entries(const LinearOperator& map, std::uint64_t row_offset, std::uint64_t col_offset,
                    std::vector<Triplet>& out) {
  const Shape shape = map.shape();
  if (std::optional<std::vector<Triplet>> entries = entry_list(map)) {
    // At least doubling the capacity keeps repeated calls on one list from reallocating for each
    // block: at capacity 100 with 90 used, 20 more entries reserve 200 rather than 110.
    if (out.capacity() - out.size() < entries->size()) {
      out.reserve(std::max(2 * out.capacity(), out.size() + entries->size()));
    }
    for (const Triplet& e : *entries) {
      // Checked before the shift, since a stray entry could otherwise land in a neighbouring
      // block's range.
      if (e.row >= shape.rows || e.col >= shape.cols) {
        throw TalvoError::dimension_mismatch("stored entry (" + std::to_string(e.row) + ", " +
                                             std::to_string(e.col) + ") lies outside shape " +
                                             format_shape(shape));
      }
      out.push_back(Triplet{e.row + row_offset, e.col + col_offset, e.value});
    }
    return;
  }
  require_work_vector(shape.rows);
  require_work_vector(shape.cols);
  std::vector<Complex> unit(shape.cols, Complex(0.0, 0.0));
  std::vector<Complex> column(shape.rows, Complex(0.0, 0.0));
  for (std::uint64_t j = 0; j < shape.cols; ++j) {
    // unit is zero except at j during the call and is cleared again right after, so one pair of
    // buffers serves all columns; column is not reset, so apply has to overwrite it in full.
    unit[j] = Complex(1.0, 0.0);
    map.apply(unit, column);
    unit[j] = Complex(0.0, 0.0);
    for (std::uint64_t i = 0; i < shape.rows; ++i) {
      if (keeps_entry(column[i])) out.push_back(Triplet{i + row_offset, j + col_offset, column[i]});
    }
  }
}

}  // namespace block_detail

BlockOps BlockOps::make(std::vector<SharedLinearOperator> blocks) {
  if (blocks.empty()) throw TalvoError::invalid_options("at least one operator block is required");
  std::vector<std::uint64_t> offsets = block_detail::block_offsets(blocks);
  return BlockOps(std::move(blocks), std::move(offsets));
}

Operator BlockOps::materialize(MatrixFormat format) const {
  std::vector<Triplet> entries;
  for (std::size_t k = 0; k < blocks_.size(); ++k) {
    // Equal row and column offsets keep the block on the diagonal.
    block_detail::append_entries(*blocks_[k], offsets_[k], offsets_[k], entries);
  }
  const std::uint64_t n = dimension();
  return Operator::from_triplets(n, n, std::move(entries), format);
}

}  // namespace talvo
