#pragma once

#include <cmath>
#include <cstdint>

namespace talvo {

// What a few columns of a build, walked before it, tell of the whole: how
// many entries they hold, how many distinct diagonals (row - column) those
// lie on, and whether any value has an imaginary part. A plan estimates the
// build from it: `entries` x cols / `columns` stored entries.
struct ColumnSample {
  std::uint64_t columns = 0;
  std::uint64_t entries = 0;
  std::uint64_t diagonals = 0;
  bool complex = false;

  // The entries of all `cols` columns at the sampled rate, rounded up; 0
  // when nothing was sampled.
  std::uint64_t estimated_entries(std::uint64_t cols) const noexcept {
    if (columns == 0 || entries == 0) return 0;
    const long double estimate = static_cast<long double>(entries) / columns * cols;
    if (!(estimate < 1.8e19L)) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(std::ceil(estimate));
  }
};

}  // namespace talvo
