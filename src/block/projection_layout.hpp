#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "block/block_ops.hpp"

namespace talvo {

class ProjectedBlockOps;

// Projectors P_i of shape (parent_dim, d_i) and the offsets of their blocks
// in the concatenated block coordinates of length D = sum_i d_i. Built by
// ProjectedBlockOps after its checks; immutable.
class ProjectionLayout {
 public:
  const std::vector<SharedLinearOperator>& projectors() const noexcept { return projectors_; }
  const std::vector<std::uint64_t>& offsets() const noexcept { return offsets_; }
  std::uint64_t parent_dim() const noexcept { return parent_dim_; }
  std::uint64_t block_dim() const noexcept { return offsets_.back(); }

  // out_i = P_i^H x for every block slice (x of length parent_dim, out of
  // length D).
  void project(std::span<const Complex> x, std::span<Complex> out) const;
  // out = sum_i P_i c_i (c of length D, out of length parent_dim).
  void lift(std::span<const Complex> c, std::span<Complex> out) const;

 private:
  friend class ProjectedBlockOps;
  ProjectionLayout(std::vector<SharedLinearOperator> projectors, std::vector<std::uint64_t> offsets,
                   std::uint64_t parent_dim)
      : projectors_(std::move(projectors)), offsets_(std::move(offsets)), parent_dim_(parent_dim) {}

  std::vector<SharedLinearOperator> projectors_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t parent_dim_ = 0;
};

}  // namespace talvo
