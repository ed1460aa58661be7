// Products of "matrix_free" storage: the entry list, sorted by row then column.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {
namespace {

// The position of the first entry of row `row` or of a later row.
std::uint64_t first_entry_of_row(const Triplet* entries, std::uint64_t count, std::uint64_t row) {
  return static_cast<std::uint64_t>(
      std::partition_point(entries, entries + count, [row](const Triplet& e) { return e.row < row; }) -
      entries);
}

}  // namespace

// The list is sorted by row, so it is walked as compressed rows would be:
// each row sums its entries in list order into a local sum, and rows are
// split into blocks of about equal entry counts, one per product worker.
template <int Width, bool ComplexValues>
void multiply(const MatrixFree& storage, Shape shape, const double* x, double* y) {
  const Triplet* entries = storage.entries.data();
  const std::uint64_t count = storage.entries.size();
  const std::uint64_t rows = shape.rows;
  const std::size_t parts = product_parts(count, rows);
  auto bound = [&](std::size_t k) -> std::uint64_t {
    if (k == 0) return 0;
    if (k >= parts) return rows;
    return entries[count / parts * k].row;
  };
  for_row_blocks(parts, bound, [&](std::uint64_t first, std::uint64_t last) {
    if (first >= last) return;
    std::fill(y + Width * first, y + Width * last, 0.0);
    std::uint64_t p = first_entry_of_row(entries, count, first);
    while (p < count && entries[p].row < last) {
      const std::uint64_t row = entries[p].row;
      double s[Width] = {};
      for (; p < count && entries[p].row == row; ++p) {
        if (p + kPrefetchDistance < count) __builtin_prefetch(x + Width * entries[p + kPrefetchDistance].col);
        multiply_add<Width, ComplexValues>(s, as_doubles(&entries[p].value), x + Width * entries[p].col);
      }
      for (int w = 0; w < Width; ++w) y[Width * row + w] = s[w];
    }
  });
}

template <bool Conjugate>
void multiply_transposed(const MatrixFree& storage, Shape, const double* x, double* y) {
  for (const Triplet& e : storage.entries) transposed_add<Conjugate>(y, e.row, e.col, e.value, x);
}

TALVO_FORMAT_KERNELS(MatrixFree);

}  // namespace talvo::format_kernels
