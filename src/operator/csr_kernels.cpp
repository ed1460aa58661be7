// Products of "csr" storage: compressed rows with ascending columns.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

// Each row's sum runs in storage order. (Interleaving two rows' independent
// sums measured slower, not faster: BM_ApplyReal/csr/2700000/local 96.5 ms
// against 92.2 ms row by row, BM_ApplyHeisenberg/24 on complex vectors
// 112.7 ms against 98.5 ms.)
template <int Width, bool ComplexValues>
void multiply(const Csr& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  const std::uint64_t* ptr = storage.row_ptr.data();
  const std::uint64_t* idx = storage.col_indices.data();
  constexpr std::uint64_t kStride = kValueStride<ComplexValues>;
  const double* v = value_data<ComplexValues>(storage.values);
  auto row = [&]<bool Prefetch>(std::uint64_t i) {
    double s[Width] = {};
    const std::uint64_t end = ptr[i + 1];
    for (std::uint64_t p = ptr[i]; p < end; ++p) {
      if constexpr (Prefetch) __builtin_prefetch(x + Width * idx[p + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s, v + kStride * p, x + Width * idx[p]);
    }
    for (int w = 0; w < Width; ++w) y[Width * i + w] = s[w];
  };
  // Rows before `split` may prefetch ahead without a bounds test.
  const std::uint64_t split = prefetch_split(ptr, rows);
  for (std::uint64_t i = 0; i < split; ++i) row.template operator()<true>(i);
  for (std::uint64_t i = split; i < rows; ++i) row.template operator()<false>(i);
}

template <bool Conjugate>
void multiply_transposed(const Csr& storage, Shape shape, const double* x, double* y) {
  for (std::uint64_t i = 0; i < shape.rows; ++i) {
    for (std::uint64_t p = storage.row_ptr[i]; p < storage.row_ptr[i + 1]; ++p) {
      transposed_add<Conjugate>(y, i, storage.col_indices[p], storage.values[p], x);
    }
  }
}

TALVO_FORMAT_KERNELS(Csr);

}  // namespace talvo::format_kernels
