// Products of "matrix_free" storage: the entry list, sorted by row then column.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

template <int Width, bool ComplexValues>
void multiply(const MatrixFree& storage, Shape shape, const double* x, double* y) {
  std::fill(y, y + Width * shape.rows, 0.0);
  const Triplet* entries = storage.entries.data();
  const std::size_t count = storage.entries.size();
  for (std::size_t p = 0; p < count; ++p) {
    if (p + kPrefetchDistance < count) {
      const Triplet& ahead = entries[p + kPrefetchDistance];
      __builtin_prefetch(x + Width * ahead.col);
      __builtin_prefetch(y + Width * ahead.row, 1);
    }
    const Triplet& e = entries[p];
    multiply_add<Width, ComplexValues>(y + Width * e.row, as_doubles(&e.value), x + Width * e.col);
  }
}

template <bool Conjugate>
void multiply_transposed(const MatrixFree& storage, Shape, const double* x, double* y) {
  for (const Triplet& e : storage.entries) transposed_add<Conjugate>(y, e.row, e.col, e.value, x);
}

TALVO_FORMAT_KERNELS(MatrixFree);

}  // namespace talvo::format_kernels
