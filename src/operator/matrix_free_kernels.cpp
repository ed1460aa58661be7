// Products of "matrix_free" storage: the entry list, sorted by row then column.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {
namespace {

// Rows [first, last) of y = A x from the entries [begin, end) that hold
// them: each row sums its entries in list order from zero, and rows without
// entries are 0.
template <int Width, bool ComplexValues, typename Row, typename Col>
void multiply_entries(const Row* rows, const Col* cols, const double* v, const double* x, double* y,
                      std::uint64_t first, std::uint64_t last, std::uint64_t begin, std::uint64_t end,
                      std::uint64_t count) {
  constexpr std::uint64_t kStride = kValueStride<ComplexValues>;
  std::uint64_t next = first;  // the first row not yet written
  for (std::uint64_t p = begin; p < end;) {
    const std::uint64_t row = rows[p];
    for (; next < row; ++next) {
      for (int w = 0; w < Width; ++w) y[Width * next + w] = 0.0;
    }
    double s[Width] = {};
    for (; p < end && rows[p] == row; ++p) {
      if (p + kPrefetchDistance < count) __builtin_prefetch(x + Width * cols[p + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s, v + kStride * p, x + Width * cols[p]);
    }
    for (int w = 0; w < Width; ++w) y[Width * row + w] = s[w];
    next = row + 1;
  }
  for (; next < last; ++next) {
    for (int w = 0; w < Width; ++w) y[Width * next + w] = 0.0;
  }
}

}  // namespace

// The list is sorted by row, so it is walked as compressed rows would be,
// and rows are split into blocks of about equal entry counts, one per
// product worker.
template <int Width, bool ComplexValues>
void multiply(const MatrixFree& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t count = storage.size();
  const std::uint64_t rows = shape.rows;
  const double* v = value_data<ComplexValues>(storage.values);
  const std::size_t parts = product_parts(count, rows);
  storage.rows.visit([&](auto row_of) {
    storage.cols.visit([&](auto col_of) {
      // The first entry of row `row` or of a later row.
      auto first_entry = [&](std::uint64_t row) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::lower_bound(row_of.begin(), row_of.end(), row) -
                                          row_of.begin());
      };
      auto bound = [&](std::size_t k) -> std::uint64_t {
        if (k == 0) return 0;
        if (k >= parts) return rows;
        return row_of[count / parts * k];
      };
      for_row_blocks(parts, bound, [&](std::uint64_t first, std::uint64_t last) {
        const std::uint64_t begin = first == 0 ? 0 : first_entry(first);
        const std::uint64_t end = last == rows ? count : first_entry(last);
        multiply_entries<Width, ComplexValues>(row_of.data(), col_of.data(), v, x, y, first, last, begin, end,
                                               count);
      });
    });
  });
}

template <bool Conjugate>
void multiply_transposed(const MatrixFree& storage, Shape, const double* x, double* y) {
  for (std::size_t k = 0; k < storage.size(); ++k) {
    transposed_add<Conjugate>(y, storage.rows[k], storage.cols[k], storage.values[k], x);
  }
}

TALVO_FORMAT_KERNELS(MatrixFree);

}  // namespace talvo::format_kernels
