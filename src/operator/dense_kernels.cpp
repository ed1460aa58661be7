// Products of "dense" storage: row-major values, every one stored.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

// Each row's sum gathers in the local s and reaches y only once the row is done, so y needs no
// zeroing. The values are Complex, so the step through them is two doubles even when ComplexValues
// is false.
template <int Width, bool ComplexValues>
void multiply(const Dense& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  const std::uint64_t cols = shape.cols;
  const double* v = as_doubles(storage.values.data());
  for (std::uint64_t i = 0; i < rows; ++i) {
    const double* vi = v + 2 * i * cols;
    double s[Width] = {};
    for (std::uint64_t j = 0; j < cols; ++j) multiply_add<Width, ComplexValues>(s, vi + 2 * j, x + Width * j);
    for (int w = 0; w < Width; ++w) y[Width * i + w] = s[w];
  }
}

// Row and column come back from the flat position: with cols = 3, p = 5 is row 1, column 2. An
// empty value array never reaches the division by cols. Unlike multiply, this does not clear y.
template <bool Conjugate>
void multiply_transposed(const Dense& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t cols = shape.cols;
  for (std::size_t p = 0; p < storage.values.size(); ++p) {
    if (entry_is_kept(storage.values[p]))
      transposed_add<Conjugate>(y, p / cols, p % cols, storage.values[p], x);
  }
}

TALVO_FORMAT_KERNELS(Dense);

}  // namespace talvo::format_kernels
