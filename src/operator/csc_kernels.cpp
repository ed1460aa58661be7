// Products of "csc" storage: compressed columns with ascending rows.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

// A column scatters x[j] times its values into y: y is zeroed first and
// each element gathers its terms by ascending column.
template <int Width, bool ComplexValues>
void multiply(const Csc& storage, Shape shape, const double* x, double* y) {
  std::fill(y, y + Width * shape.rows, 0.0);
  const std::uint64_t cols = shape.cols;
  const std::uint64_t* ptr = storage.col_ptr.data();
  constexpr std::uint64_t kStride = kValueStride<ComplexValues>;
  const double* v = value_data<ComplexValues>(storage.values);
  const std::uint64_t nnz = ptr[cols];
  const std::uint64_t prefetch_end = nnz > kPrefetchDistance ? nnz - kPrefetchDistance : 0;
  storage.row_indices.visit([&](auto indices) {
    const auto* idx = indices.data();
    for (std::uint64_t j = 0; j < cols; ++j) {
      const double* xj = x + Width * j;
      const std::uint64_t end = ptr[j + 1];
      for (std::uint64_t p = ptr[j]; p < end; ++p) {
        if (p < prefetch_end) __builtin_prefetch(y + Width * idx[p + kPrefetchDistance], 1);
        multiply_add<Width, ComplexValues>(y + Width * idx[p], v + kStride * p, xj);
      }
    }
  });
}

template <bool Conjugate>
void multiply_transposed(const Csc& storage, Shape shape, const double* x, double* y) {
  storage.row_indices.visit([&](auto idx) {
    for (std::uint64_t j = 0; j < shape.cols; ++j) {
      for (std::uint64_t p = storage.col_ptr[j]; p < storage.col_ptr[j + 1]; ++p) {
        transposed_add<Conjugate>(y, idx[p], j, storage.values[p], x);
      }
    }
  });
}

TALVO_FORMAT_KERNELS(Csc);

}  // namespace talvo::format_kernels
