// Products of "csr" storage: compressed rows with ascending columns.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {
namespace {

// Rows [first, last) of y = A x. Each row's sum runs in storage order.
// (Interleaving two rows' independent sums measured slower, not faster:
// BM_ApplyReal/csr/2700000/local 96.5 ms against 92.2 ms row by row,
// BM_ApplyHeisenberg/24 on complex vectors 112.7 ms against 98.5 ms.) Rows
// before `split` may prefetch ahead without a bounds test.
template <int Width, bool ComplexValues, typename Index>
void multiply_rows(const std::uint64_t* ptr, const Index* idx, const double* v, const double* x, double* y,
                   std::uint64_t first, std::uint64_t last, std::uint64_t split) {
  constexpr std::uint64_t kStride = kValueStride<ComplexValues>;
  auto row = [&]<bool Prefetch>(std::uint64_t i) {
    double s[Width] = {};
    const std::uint64_t end = ptr[i + 1];
    for (std::uint64_t p = ptr[i]; p < end; ++p) {
      if constexpr (Prefetch) __builtin_prefetch(x + Width * idx[p + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s, v + kStride * p, x + Width * idx[p]);
    }
    for (int w = 0; w < Width; ++w) y[Width * i + w] = s[w];
  };
  const std::uint64_t middle = std::clamp(split, first, last);
  for (std::uint64_t i = first; i < middle; ++i) row.template operator()<true>(i);
  for (std::uint64_t i = middle; i < last; ++i) row.template operator()<false>(i);
}

}  // namespace

// Rows are split into blocks of about equal entry counts, one per product
// worker.
template <int Width, bool ComplexValues>
void multiply(const Csr& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  const std::uint64_t* ptr = storage.row_ptr.data();
  const double* v = value_data<ComplexValues>(storage.values);
  const std::uint64_t nnz = ptr[rows];
  const std::uint64_t split = prefetch_split(ptr, rows);
  const std::size_t parts = product_parts(nnz, rows);
  auto bound = [&](std::size_t k) -> std::uint64_t {
    if (k == 0) return 0;
    if (k >= parts) return rows;
    const std::uint64_t target = nnz / parts * k + std::min<std::uint64_t>(k, nnz % parts);
    return static_cast<std::uint64_t>(std::lower_bound(ptr, ptr + rows, target) - ptr);
  };
  storage.col_indices.visit([&](auto idx) {
    for_row_blocks(parts, bound, [&](std::uint64_t first, std::uint64_t last) {
      multiply_rows<Width, ComplexValues>(ptr, idx.data(), v, x, y, first, last, split);
    });
  });
}

template <bool Conjugate>
void multiply_transposed(const Csr& storage, Shape shape, const double* x, double* y) {
  storage.col_indices.visit([&](auto idx) {
    for (std::uint64_t i = 0; i < shape.rows; ++i) {
      for (std::uint64_t p = storage.row_ptr[i]; p < storage.row_ptr[i + 1]; ++p) {
        transposed_add<Conjugate>(y, i, idx[p], storage.values[p], x);
      }
    }
  });
}

TALVO_FORMAT_KERNELS(Csr);

}  // namespace talvo::format_kernels
