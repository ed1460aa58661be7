#pragma once

// The retained x environment matrix M of a state (M[a(F)][b(F)] = psi_F),
// split into the blocks of its nonzero pattern. Rows and columns joined by a
// nonzero entry belong to one block (union-find), so M is, up to a
// permutation, block diagonal, and M M^H is the direct sum of the blocks'
// Gram matrices. A state of a conserved sector scattered into a product
// space splits into many small blocks; a generic state gives one dense block.

#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "measure/subsystem_layout.hpp"

namespace talvo::measure::detail {

class SchmidtBlocks {
 public:
  // `phases`, when given (and prepared), multiplies every amplitude first. The
  // state must have the layout's full dimension.
  SchmidtBlocks(std::span<const Complex> state, const SubsystemLayout& layout, const ExchangePhases* phases);

  // Real arithmetic: the state and every phase are real.
  bool real() const { return real_; }
  std::size_t blocks() const { return block_rows_.size(); }
  std::uint64_t rows(std::size_t block) const { return block_rows_[block]; }
  std::uint64_t cols(std::size_t block) const { return block_cols_[block]; }
  // Retained indices of the block's rows, ascending.
  std::span<const std::uint64_t> row_indices(std::size_t block) const {
    return {row_index_.data() + row_start_[block], block_rows_[block]};
  }
  // The block's rows x cols values, row-major.
  std::span<const double> real_values(std::size_t block) const {
    return {real_values_.data() + value_start_[block], block_rows_[block] * block_cols_[block]};
  }
  std::span<const Complex> complex_values(std::size_t block) const {
    return {complex_values_.data() + value_start_[block], block_rows_[block] * block_cols_[block]};
  }

 private:
  bool real_ = true;
  std::vector<std::uint64_t> block_rows_, block_cols_;
  std::vector<std::uint64_t> row_start_, value_start_;
  std::vector<std::uint64_t> row_index_;
  std::vector<double> real_values_;
  std::vector<Complex> complex_values_;
};

}  // namespace talvo::measure::detail
