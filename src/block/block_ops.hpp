#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "operator/linear_operator.hpp"
#include "operator/operator.hpp"

namespace talvo {

using SharedLinearOperator = std::shared_ptr<const LinearOperator>;

// Square blocks laid along the diagonal: block k occupies rows and columns
// offsets[k] .. offsets[k + 1] - 1. An immutable builder value.
class BlockOps {
 public:
  // InvalidOptions "at least one operator block is required";
  // DimensionMismatch "block-diagonal operators require square blocks";
  // UnsupportedBackend "block dimension overflow" when the total dimension
  // overflows 64 bits.
  static BlockOps make(std::vector<SharedLinearOperator> blocks);

  const std::vector<SharedLinearOperator>& blocks() const noexcept { return blocks_; }
  const std::vector<std::uint64_t>& offsets() const noexcept { return offsets_; }
  std::uint64_t dimension() const noexcept { return offsets_.back(); }

  // The block-diagonal operator of shape (total, total) in `format`. Blocks
  // with an entry list are copied entry by entry; the others are probed
  // column by column.
  Operator materialize(MatrixFormat format) const;

 private:
  BlockOps(std::vector<SharedLinearOperator> blocks, std::vector<std::uint64_t> offsets)
      : blocks_(std::move(blocks)), offsets_(std::move(offsets)) {}

  std::vector<SharedLinearOperator> blocks_;
  std::vector<std::uint64_t> offsets_;
};

namespace block_detail {

// offsets[0] = 0 and offsets[k + 1] = offsets[k] + dimension of block k,
// with the square-block and overflow checks of BlockOps::make (the empty
// list is left to the caller).
std::vector<std::uint64_t> block_offsets(const std::vector<SharedLinearOperator>& blocks);
// The same from the blocks' shapes alone.
std::vector<std::uint64_t> block_offsets(std::span<const Shape> shapes);

// Refuses with DimensionMismatch a work vector of `length` complex values
// that cannot be held.
void require_work_vector(std::uint64_t length);

// Whether a probed or accumulated value becomes an entry: modulus above
// 2^-52, or not finite (so that building the operator refuses it rather
// than dropping it).
bool keeps_entry(Complex value) noexcept;

// The map's entry list, or nothing when it keeps none. Non-finite values
// of a dense Operator are listed too (its own entry list leaves them out), so
// that results built from them are refused rather than silently wrong.
std::optional<std::vector<Triplet>> entry_list(const LinearOperator& map);

// Appends the entries of `map` (its entry list, else column-by-column
// probes through `apply`) shifted by (row_offset, col_offset).
void append_entries(const LinearOperator& map, std::uint64_t row_offset, std::uint64_t col_offset,
                    std::vector<Triplet>& out);

}  // namespace block_detail
}  // namespace talvo
