#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "core/thresholds.hpp"
#include "operator/matrix_format.hpp"

namespace talvo {

// One matrix entry.
struct Triplet {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  Complex value;

  friend bool operator==(const Triplet&, const Triplet&) = default;
};

// Whether an entry is kept: hypot(re, im) > 2^-52 (NaN moduli are dropped).
// Cheap comparisons settle the common cases; hypot decides near the bound.
inline bool entry_is_kept(Complex value) noexcept {
  const double a = std::fabs(value.real());
  const double b = std::fabs(value.imag());
  if (a > kZeroTolerance || b > kZeroTolerance) {
    if (!std::isnan(a) && !std::isnan(b)) return true;
    return std::hypot(value.real(), value.imag()) > kZeroTolerance;
  }
  if (a == 0.0 && b == 0.0) return false;
  return std::hypot(value.real(), value.imag()) > kZeroTolerance;
}

// Row-major values: entry (i, j) is values[i * cols + j].
struct Dense {
  std::vector<Complex> values;

  friend bool operator==(const Dense&, const Dense&) = default;
};

// The stored values of a compressed format. Values whose imaginary parts are
// all zero are held as plain doubles, which halves the memory the products
// stream through and gives real operators their fast path; reading an
// element always yields a complex number.
class ValueArray {
 public:
  ValueArray() = default;
  // Held as doubles exactly when every imaginary part equals 0.
  explicit ValueArray(std::vector<Complex> values);
  explicit ValueArray(std::vector<double> real_values) : real_(std::move(real_values)) {}
  ValueArray(std::initializer_list<Complex> values) : ValueArray(std::vector<Complex>(values)) {}

  std::size_t size() const noexcept { return is_real_ ? real_.size() : complex_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // True when the values are held as doubles (every imaginary part is 0).
  bool is_real() const noexcept { return is_real_; }
  Complex operator[](std::size_t p) const noexcept { return is_real_ ? Complex(real_[p], 0.0) : complex_[p]; }
  // The doubles when `is_real`, else empty.
  std::span<const double> real_values() const noexcept { return real_; }
  // The complex values when not `is_real`, else empty.
  std::span<const Complex> complex_values() const noexcept { return complex_; }
  std::vector<Complex> to_complex() const;

  friend bool operator==(const ValueArray&, const ValueArray&) = default;

 private:
  bool is_real_ = true;
  std::vector<double> real_;
  std::vector<Complex> complex_;
};

// The minor indices of a compressed format. They are held in 32 bits
// whenever every index fits (4 bytes an entry instead of 8, which the
// products stream through); reading an element always yields a 64-bit index.
class IndexArray {
 public:
  IndexArray() = default;
  // Implicit, so that storage is assembled from index vectors as it is
  // written. Held in 32 bits exactly when every index is below 2^32.
  IndexArray(std::vector<std::uint64_t> indices);
  IndexArray(std::vector<std::uint32_t> indices) : narrow_(std::move(indices)) {}
  IndexArray(std::initializer_list<std::uint64_t> indices)
      : IndexArray(std::vector<std::uint64_t>(indices)) {}

  // Whether indices below `bound` (an extent) all fit in 32 bits.
  static constexpr bool fits_narrow(std::uint64_t bound) noexcept {
    return bound <= (std::uint64_t{1} << 32);
  }

  std::size_t size() const noexcept { return is_narrow_ ? narrow_.size() : wide_.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_narrow() const noexcept { return is_narrow_; }
  std::uint64_t operator[](std::size_t p) const noexcept { return is_narrow_ ? narrow_[p] : wide_[p]; }
  // The 32-bit indices when `is_narrow`, else empty.
  std::span<const std::uint32_t> narrow() const noexcept { return narrow_; }
  // The 64-bit indices when not `is_narrow`, else empty.
  std::span<const std::uint64_t> wide() const noexcept { return wide_; }
  std::vector<std::uint64_t> to_wide() const;
  // f(span) with the indices as they are held (32- or 64-bit), for loops
  // that should not test the width per entry.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    if (is_narrow_) return f(std::span<const std::uint32_t>(narrow_));
    return f(std::span<const std::uint64_t>(wide_));
  }

  // Equal when they hold the same indices, whatever their widths.
  friend bool operator==(const IndexArray& a, const IndexArray& b) noexcept;

 private:
  bool is_narrow_ = true;
  std::vector<std::uint32_t> narrow_;
  std::vector<std::uint64_t> wide_;
};

// Compressed sparse columns: column j holds positions col_ptr[j] ..
// col_ptr[j + 1] with strictly ascending rows.
struct Csc {
  std::vector<std::uint64_t> col_ptr;
  IndexArray row_indices;
  ValueArray values;

  friend bool operator==(const Csc&, const Csc&) = default;
};

// Compressed sparse rows: the mirror image of `Csc`.
struct Csr {
  std::vector<std::uint64_t> row_ptr;
  IndexArray col_indices;
  ValueArray values;

  friend bool operator==(const Csr&, const Csr&) = default;
};

// Diagonals by offset row - col, strictly ascending. Diagonal k occupies
// data[k * rows .. (k + 1) * rows); slot i holds entry (i, i - offsets[k]),
// and slots whose column falls outside the shape hold 0.
struct Dia {
  std::vector<std::int64_t> offsets;
  std::vector<Complex> data;

  friend bool operator==(const Dia&, const Dia&) = default;
};

// Entries sorted by row then column, each position at most once: entry k is
// (rows[k], cols[k], values[k]). The list is held as three arrays (16 bytes
// a real entry with 32-bit indices), and its products walk it row by row as
// compressed rows would; no array grows with the shape.
struct MatrixFree {
  IndexArray rows;
  IndexArray cols;
  ValueArray values;

  std::size_t size() const noexcept { return values.size(); }
  Triplet entry(std::size_t k) const noexcept { return Triplet{rows[k], cols[k], values[k]}; }

  friend bool operator==(const MatrixFree&, const MatrixFree&) = default;
};

// One alternative per `MatrixFormat`, in the same order.
using Storage = std::variant<Dense, Csc, Csr, Dia, MatrixFree>;

inline MatrixFormat storage_format(const Storage& storage) noexcept {
  return static_cast<MatrixFormat>(storage.index());
}

// "matrix_free" storage from entries that are already summed, filtered and
// sorted by row then column.
MatrixFree matrix_free_storage(std::span<const Triplet> entries);

// "dia" storage from entries that are already summed and filtered, with
// indices inside the shape.
Dia dia_storage(std::span<const Triplet> entries, std::uint64_t rows);

// Refuses, with DimensionMismatch, a compressed format ("csc" or "csr") whose
// pointer array of extent + 1 positions cannot be held.
void require_pointer_array(MatrixFormat format, std::uint64_t extent);

// True when every stored value has imaginary part 0 (negative zero counts as
// zero, NaN does not).
bool storage_is_real(const Storage& storage) noexcept;

// True when every stored value has finite real and imaginary parts.
bool storage_is_finite(const Storage& storage) noexcept;

// Order entries by (row, col) or by (col, row), stably: entries at one
// position keep their relative order. Uses a counting pass over the major
// index when its extent is comparable to the entry count.
enum class TripletOrder : std::uint8_t { RowMajor, ColMajor };
void sort_triplets(std::vector<Triplet>& triplets, TripletOrder order, std::uint64_t rows,
                   std::uint64_t cols);

}  // namespace talvo
