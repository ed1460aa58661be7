/*
 * Turns a state vector into dense blocks, one per connected part of its nonzero pattern, in two
 * walks over the full index. The first walk joins the row and column of each nonzero amplitude and
 * decides whether real storage is enough. Positions and block offsets are then laid out, and the
 * second walk writes the amplitudes, times their phase, into one flat array. Both walks skip the
 * same exact zeros, so a row or column of zeros alone belongs to no block.
 */
#include "measure/schmidt_blocks.hpp"

#include <algorithm>

namespace talvo::measure::detail {
namespace {

// Marks a root that has no block number yet, and a row without a nonzero amplitude.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    // Pointing x at its grandparent shortens the path for later lookups.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Joins two sets; the smaller root index stays the root.
void unite(std::vector<std::uint64_t>& parent, std::uint64_t x, std::uint64_t y) {
  x = find_root(parent, x);
  y = find_root(parent, y);
  if (x == y) return;
  // Row nodes are numbered before column nodes, so in the constructor the root of a joined set is
  // its lowest row.
  if (x < y) {
    parent[y] = x;
  } else {
    parent[x] = y;
  }
}

}  // namespace

SchmidtBlocks::SchmidtBlocks(std::span<const Complex> state, const SubsystemLayout& layout,
                             const ExchangePhases* phases) {
  const std::uint64_t r = layout.retained_dimension();
  const std::uint64_t e = layout.environment_dimension();
  const SplitIndex index(layout);
  const bool phased = phases != nullptr && !phases->empty();
  const std::uint64_t low_size = layout.low_size();

  // Rows are nodes [0, r), columns nodes [r, r + e).
  std::vector<std::uint64_t> parent(r + e);
  for (std::uint64_t x = 0; x < r + e; ++x) parent[x] = x;
  std::vector<char> row_used(r, 0);
  std::vector<char> col_used(e, 0);
  real_ = !phased || phases->real();
  index.for_each([&](std::uint64_t f, std::uint64_t a, std::uint64_t b) {
    const Complex z = state[f];
    if (z.imag() != 0.0) real_ = false;
    if (z == Complex(0.0, 0.0)) return;
    row_used[a] = 1;
    col_used[b] = 1;
    unite(parent, a, r + b);
  });

  // Blocks numbered by their lowest row; row and column positions within them.
  std::vector<std::uint64_t> label(r + e, kNone);
  std::vector<std::uint64_t> row_block(r, kNone);
  std::vector<std::uint64_t> row_position(r, 0);
  std::vector<std::uint64_t> col_position(e, 0);
  for (std::uint64_t a = 0; a < r; ++a) {
    if (!row_used[a]) continue;
    const std::uint64_t root = find_root(parent, a);
    if (label[root] == kNone) {
      label[root] = block_rows_.size();
      block_rows_.push_back(0);
      block_cols_.push_back(0);
    }
    row_block[a] = label[root];
    row_position[a] = block_rows_[label[root]]++;
  }
  for (std::uint64_t b = 0; b < e; ++b) {
    if (!col_used[b]) continue;
    // A used column shares its set with at least one used row, so its root was labelled in the row
    // loop above.
    const std::uint64_t block = label[find_root(parent, r + b)];
    col_position[b] = block_cols_[block]++;
  }
  parent = {};
  label = {};

  // Each block's values take rows x cols entries; together at most r x e = D.
  const std::size_t count = block_rows_.size();
  row_start_.resize(count + 1, 0);
  value_start_.resize(count + 1, 0);
  // Blocks of 2 x 1 and 1 x 3 give row_start_ 0, 2, 3 and value_start_ 0, 2, 5; the last entries
  // are the totals.
  for (std::size_t k = 0; k < count; ++k) {
    row_start_[k + 1] = row_start_[k] + block_rows_[k];
    value_start_[k + 1] = value_start_[k] + block_rows_[k] * block_cols_[k];
  }
  row_index_.resize(row_start_[count]);
  {
    std::vector<std::uint64_t> filled(count, 0);
    for (std::uint64_t a = 0; a < r; ++a) {
      if (row_block[a] != kNone) row_index_[row_start_[row_block[a]] + filled[row_block[a]]++] = a;
    }
  }

  // Holds only for the row and column of a nonzero amplitude, which lie in the same block.
  const auto slot = [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t block = row_block[a];
    return value_start_[block] + row_position[a] * block_cols_[block] + col_position[b];
  };
  if (real_) {
    real_values_.assign(value_start_[count], 0.0);
    index.for_each([&](std::uint64_t f, std::uint64_t a, std::uint64_t b) {
      const Complex z = state[f];
      // Zeros inside a block keep the 0.0 they were assigned above.
      if (z == Complex(0.0, 0.0)) return;
      double value = z.real();
      if (phased) value *= phases->at(f % low_size, f / low_size).real();
      real_values_[slot(a, b)] = value;
    });
  } else {
    complex_values_.assign(value_start_[count], Complex(0.0, 0.0));
    index.for_each([&](std::uint64_t f, std::uint64_t a, std::uint64_t b) {
      const Complex z = state[f];
      if (z == Complex(0.0, 0.0)) return;
      complex_values_[slot(a, b)] = phased ? z * phases->at(f % low_size, f / low_size) : z;
    });
  }
}

}  // namespace talvo::measure::detail
