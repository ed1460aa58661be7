// Products of "dia" storage: one slot per row for every stored diagonal.

#include "operator/format_kernels.hpp"

namespace talvo::format_kernels {

// Diagonals are taken one after another, so a row's sum builds up in y across the outer loop; that
// is why y is zeroed first. Diagonal k owns rows slots from k * rows, and slot i belongs to row i;
// slots outside [first, last) are never read.
template <int Width, bool ComplexValues>
void multiply(const Dia& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  std::fill(y, y + Width * rows, 0.0);
  const double* v = as_doubles(storage.data.data());
  for (std::size_t k = 0; k < storage.offsets.size(); ++k) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    diagonal_rows(storage.offsets[k], rows, shape.cols, first, last);
    const double* d = v + 2 * k * rows;
    // A negative offset wraps modulo 2^64 and i - shift wraps back: offset -1 makes row 0 read
    // column 1, offset 1 makes row 1 read column 0.
    const std::uint64_t shift = static_cast<std::uint64_t>(storage.offsets[k]);
    for (std::uint64_t i = first; i < last; ++i) {
      multiply_add<Width, ComplexValues>(y + Width * i, d + 2 * i, x + Width * (i - shift));
    }
  }
}

// Visits the same slots as multiply, but passes each entry on as row i, column i - shift, after
// entry_is_kept has filtered it. y is not cleared here.
template <bool Conjugate>
void multiply_transposed(const Dia& storage, Shape shape, const double* x, double* y) {
  const std::uint64_t rows = shape.rows;
  for (std::size_t k = 0; k < storage.offsets.size(); ++k) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    diagonal_rows(storage.offsets[k], rows, shape.cols, first, last);
    const Complex* d = storage.data.data() + k * rows;
    const std::uint64_t shift = static_cast<std::uint64_t>(storage.offsets[k]);
    for (std::uint64_t i = first; i < last; ++i) {
      if (entry_is_kept(d[i])) transposed_add<Conjugate>(y, i, i - shift, d[i], x);
    }
  }
}

TALVO_FORMAT_KERNELS(Dia);

}  // namespace talvo::format_kernels
