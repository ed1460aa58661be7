#pragma once

// The products of `Operator`, one set per storage format (dense_kernels.cpp,
// csc_kernels.cpp, csr_kernels.cpp, dia_kernels.cpp,
// matrix_free_kernels.cpp), and the small pieces they share.
//
// Vectors are passed as interleaved doubles: `Width` 1 for real vectors, 2
// for complex vectors as (re, im) pairs. `ComplexValues` says whether the
// imaginary parts of the stored values take part; without it only their real
// parts are read, which is exact for storage whose values are all real.
// Every product keeps its summation order: each output element gathers its
// terms in storage order, one at a time.

#include <algorithm>
#include <cstdint>

#include "core/parallel.hpp"

#include "operator/linear_operator.hpp"
#include "operator/storage.hpp"

namespace talvo::format_kernels {

// Complex values viewed as interleaved (re, im) doubles.
inline const double* as_doubles(const Complex* p) { return reinterpret_cast<const double*>(p); }
inline double* as_doubles(Complex* p) { return reinterpret_cast<double*>(p); }

// Distance, in stored entries, at which the sparse kernels prefetch the
// vector element of a later entry: random column patterns are bound by the
// latency of these gathers, and prefetching keeps many of them in flight.
inline constexpr std::uint64_t kPrefetchDistance = 128;

// The number of leading majors of a compressed array whose entries all lie
// at least kPrefetchDistance before the end, so that their kernels may read
// the index kPrefetchDistance entries ahead without a bounds test.
inline std::uint64_t prefetch_split(const std::uint64_t* ptr, std::uint64_t majors) {
  const std::uint64_t nnz = ptr[majors];
  if (nnz <= kPrefetchDistance) return 0;
  const std::uint64_t limit = nnz - kPrefetchDistance;
  return static_cast<std::uint64_t>(std::upper_bound(ptr + 1, ptr + majors + 1, limit) - (ptr + 1));
}

// Entries a product part should have at least: below this, waking a worker
// costs more than the share of the product it takes over.
inline constexpr std::uint64_t kEntriesPerProductWorker = std::uint64_t{1} << 17;

// Parts per product worker: the workers take the parts in turn, so a worker
// that the machine delays holds up a small part, not a whole share.
inline constexpr std::uint64_t kPartsPerProductWorker = 4;

// How many parts a row-wise product over `entries` stored entries runs in:
// kPartsPerProductWorker per product worker of the calling thread, fewer for
// small products, 1 for one worker.
inline std::size_t product_parts(std::uint64_t entries, std::uint64_t rows) {
  const std::uint64_t useful = std::min(entries / kEntriesPerProductWorker, rows);
  const std::uint64_t workers = product_workers();
  if (useful < 2 || workers < 2) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(workers * kPartsPerProductWorker, useful));
}

// Runs rows(first, last) over [0, row_count) split into `parts` consecutive
// blocks whose bounds `bound(k)` gives (bound(0) = 0, bound(parts) =
// row_count, ascending), the blocks in parallel on the product workers.
// Every row is computed by the same code whichever block holds it, so
// results do not depend on the split.
template <typename Bound, typename Rows>
void for_row_blocks(std::size_t parts, const Bound& bound, const Rows& rows) {
  if (parts <= 1) {
    rows(bound(0), bound(1));
    return;
  }
  run_parts(parts, product_workers(), [&](std::size_t k) { rows(bound(k), bound(k + 1)); });
}

// The values of a compressed format as doubles: one per entry when they are
// held as doubles, interleaved (re, im) pairs (ComplexValues) otherwise.
template <bool ComplexValues>
inline constexpr std::uint64_t kValueStride = ComplexValues ? 2 : 1;
template <bool ComplexValues>
inline const double* value_data(const ValueArray& values) {
  if constexpr (ComplexValues) {
    return as_doubles(values.complex_values().data());
  } else {
    return values.real_values().data();
  }
}

// Rows i of a diagonal with the given offset whose column i - offset lies in
// [0, cols): the half-open range [first, last).
inline void diagonal_rows(std::int64_t offset, std::uint64_t rows, std::uint64_t cols, std::uint64_t& first,
                          std::uint64_t& last) {
  if (offset >= 0) {
    const std::uint64_t o = static_cast<std::uint64_t>(offset);
    first = std::min(o, rows);
    last = cols > rows - first ? rows : first + cols;  // min(rows, cols + o)
    if (o >= rows) first = last = rows;
  } else {
    const std::uint64_t o = static_cast<std::uint64_t>(-(offset + 1)) + 1;  // -offset
    first = 0;
    last = cols > o ? std::min(rows, cols - o) : 0;
  }
}

// s += a x for one value a (re, im when ComplexValues, else re alone) and
// one vector element x of the given width.
template <int Width, bool ComplexValues>
inline void multiply_add(double* s, const double* a, const double* x) noexcept {
  static_assert(Width == 2 || !ComplexValues, "complex values act on complex vectors only");
  if constexpr (Width == 1) {
    s[0] += a[0] * x[0];
  } else if constexpr (!ComplexValues) {
    s[0] += a[0] * x[0];
    s[1] += a[0] * x[1];
  } else {
    s[0] += a[0] * x[0] - a[1] * x[1];
    s[1] += a[0] * x[1] + a[1] * x[0];
  }
}

// y[col] += a x[row], complex vectors. When Conjugate, y[col] += a conj(x[row]):
// the caller conjugates y at the end, which gives A^H x = conj(A^T conj(x)).
template <bool Conjugate>
inline void transposed_add(double* y, std::uint64_t row, std::uint64_t col, Complex a,
                           const double* x) noexcept {
  const double ar = a.real();
  const double ai = a.imag();
  const double xr = x[2 * row];
  const double xi = x[2 * row + 1];
  if constexpr (Conjugate) {
    y[2 * col] += ar * xr + ai * xi;
    y[2 * col + 1] += ar * -xi + ai * xr;
  } else {
    y[2 * col] += ar * xr - ai * xi;
    y[2 * col + 1] += ar * xi + ai * xr;
  }
}

// y = A x: x holds shape.cols elements and y shape.rows elements of the
// given width, and every element of y is written. Instantiated for
// (Width, ComplexValues) = (1, false), (2, false) and (2, true).
template <int Width, bool ComplexValues>
void multiply(const Dense& storage, Shape shape, const double* x, double* y);
template <int Width, bool ComplexValues>
void multiply(const Csc& storage, Shape shape, const double* x, double* y);
template <int Width, bool ComplexValues>
void multiply(const Csr& storage, Shape shape, const double* x, double* y);
template <int Width, bool ComplexValues>
void multiply(const Dia& storage, Shape shape, const double* x, double* y);
template <int Width, bool ComplexValues>
void multiply(const MatrixFree& storage, Shape shape, const double* x, double* y);

// y = A^T x (A^H x when Conjugate) over complex vectors: x holds shape.rows
// elements and y, which the caller has zeroed, shape.cols. Each column of y
// gathers its terms by ascending row, as a walk of the sorted entry list
// would; entries of dense and dia storage that count as zero are skipped.
template <bool Conjugate>
void multiply_transposed(const Dense& storage, Shape shape, const double* x, double* y);
template <bool Conjugate>
void multiply_transposed(const Csc& storage, Shape shape, const double* x, double* y);
template <bool Conjugate>
void multiply_transposed(const Csr& storage, Shape shape, const double* x, double* y);
template <bool Conjugate>
void multiply_transposed(const Dia& storage, Shape shape, const double* x, double* y);
template <bool Conjugate>
void multiply_transposed(const MatrixFree& storage, Shape shape, const double* x, double* y);

}  // namespace talvo::format_kernels

// Explicit instantiations of a format's products, for the format's source file.
#define TALVO_FORMAT_KERNELS(Format)                                                      \
  template void multiply<1, false>(const Format&, Shape, const double*, double*);         \
  template void multiply<2, false>(const Format&, Shape, const double*, double*);         \
  template void multiply<2, true>(const Format&, Shape, const double*, double*);          \
  template void multiply_transposed<false>(const Format&, Shape, const double*, double*); \
  template void multiply_transposed<true>(const Format&, Shape, const double*, double*)
