#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "block/block_ops.hpp"
#include "block/projection_layout.hpp"

namespace talvo {
namespace block_detail {
struct StackedProjectors;
}  // namespace block_detail

// The parent-space operator sum_i P_i B_i P_i^H of square sector blocks B_i
// (dimension d_i) and projectors P_i (parent_dim x d_i) whose stacked
// columns [P_0 | P_1 | ...] are orthonormal within a tolerance. Immutable;
// blocks and projectors are shared.
class ProjectedBlockOps final : public LinearOperator {
 public:
  // Checks in order: tolerance finite and positive, square blocks (offsets
  // as BlockOps), at least one block, one projector per block, a positive
  // parent dimension, projector shapes (parent_dim, d_i), then the isometry
  // test, which reports the first overlap (block b column j against block l
  // column k, in that loop order) that differs from the identity by more
  // than the tolerance. A NaN overlap fails.
  static ProjectedBlockOps make(std::vector<SharedLinearOperator> blocks,
                                std::vector<SharedLinearOperator> projectors, double tolerance);
  // The checks of `make` before the isometry test, from the shapes alone;
  // the block offsets.
  static std::vector<std::uint64_t> require_shapes(double tolerance, std::span<const Shape> blocks,
                                                   std::span<const Shape> projectors);

  const std::vector<SharedLinearOperator>& blocks() const noexcept { return blocks_; }
  const ProjectionLayout& layout() const noexcept { return layout_; }

  // The parent_dim x parent_dim matrix in `format`. When every block and
  // projector keeps an entry list the sum is assembled column by column
  // from the entries, on up to `threads` workers (0: one per hardware
  // thread; the result does not depend on the count); otherwise every parent
  // column is probed through `apply` on the calling thread.
  Operator materialize(MatrixFormat format, std::size_t threads = 0) const;

  // LinearOperator
  Shape shape() const override { return Shape{layout_.parent_dim(), layout_.parent_dim()}; }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  // y = sum_i P_i B_i P_i^H x, through the blocks' and projectors' actions.
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  bool is_real() const override { return false; }
  // UnsupportedBackend: the map offers no real action.
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  ProjectedBlockOps(std::vector<SharedLinearOperator> blocks, ProjectionLayout layout,
                    std::shared_ptr<const block_detail::StackedProjectors> stacked)
      : blocks_(std::move(blocks)), layout_(std::move(layout)), stacked_(std::move(stacked)) {}

  Operator materialize_by_probing(MatrixFormat format) const;

  std::vector<SharedLinearOperator> blocks_;
  ProjectionLayout layout_;
  // The stacked projectors' entries by rows and by columns, when every
  // projector keeps an entry list (kept from the isometry test).
  std::shared_ptr<const block_detail::StackedProjectors> stacked_;
};

}  // namespace talvo
