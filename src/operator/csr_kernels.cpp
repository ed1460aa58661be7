// Products of "csr" storage: compressed rows with ascending columns.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

// Each row's sum runs in storage order. Rows go two at a time: their sums
// are independent chains, so the gathers of both rows overlap.
template <int Width, bool ComplexValues>
void multiply(const Csr& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  const std::uint64_t* ptr = storage.row_ptr.data();
  const std::uint64_t* idx = storage.col_indices.data();
  constexpr std::uint64_t kStride = ComplexValues ? 2 : 1;
  const double* v = ComplexValues ? as_doubles(storage.values.complex_values().data())
                                  : storage.values.real_values().data();
  auto row = [&]<bool Prefetch>(std::uint64_t i) {
    double s[Width] = {};
    const std::uint64_t end = ptr[i + 1];
    for (std::uint64_t p = ptr[i]; p < end; ++p) {
      if constexpr (Prefetch) __builtin_prefetch(x + Width * idx[p + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s, v + kStride * p, x + Width * idx[p]);
    }
    for (int w = 0; w < Width; ++w) y[Width * i + w] = s[w];
  };
  auto row_pair = [&](std::uint64_t i) {
    std::uint64_t p0 = ptr[i];
    std::uint64_t p1 = ptr[i + 1];
    const std::uint64_t e0 = p1;
    const std::uint64_t e1 = ptr[i + 2];
    const std::uint64_t common = std::min(e0 - p0, e1 - p1);
    double s0[Width] = {};
    double s1[Width] = {};
    for (std::uint64_t k = 0; k < common; ++k, ++p0, ++p1) {
      __builtin_prefetch(x + Width * idx[p0 + kPrefetchDistance]);
      __builtin_prefetch(x + Width * idx[p1 + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s0, v + kStride * p0, x + Width * idx[p0]);
      multiply_add<Width, ComplexValues>(s1, v + kStride * p1, x + Width * idx[p1]);
    }
    for (; p0 < e0; ++p0) {
      __builtin_prefetch(x + Width * idx[p0 + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s0, v + kStride * p0, x + Width * idx[p0]);
    }
    for (; p1 < e1; ++p1) {
      __builtin_prefetch(x + Width * idx[p1 + kPrefetchDistance]);
      multiply_add<Width, ComplexValues>(s1, v + kStride * p1, x + Width * idx[p1]);
    }
    for (int w = 0; w < Width; ++w) {
      y[Width * i + w] = s0[w];
      y[Width * (i + 1) + w] = s1[w];
    }
  };
  // Rows before `split` may prefetch ahead without a bounds test.
  const std::uint64_t split = prefetch_split(ptr, rows);
  std::uint64_t i = 0;
  for (; i + 1 < split; i += 2) row_pair(i);
  for (; i < split; ++i) row.template operator()<true>(i);
  for (; i < rows; ++i) row.template operator()<false>(i);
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
