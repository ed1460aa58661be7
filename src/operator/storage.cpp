/*
 * Turns coordinate entries into the arrays of sparse formats and answers whether finished storage
 * is real or finite. A scan of the whole array picks the compact form, real doubles or 32-bit
 * indices, when every element fits it. Sorting is stable and chooses between a counting pass and a
 * comparison sort by how the extent compares with the entry count. Diagonal data too large to hold
 * is refused before it is allocated.
 */
#include "operator/storage.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

[[noreturn]] void refuse_pointer_array(const char* format, const char* what, std::uint64_t extent) {
  throw TalvoError::dimension_mismatch(std::string(format) + " storage with " + std::to_string(extent) + " " +
                                       what + " is too large to hold");
}

// Stable sort of a short run by its minor index.
template <typename Minor>
void sort_segment(Triplet* first, Triplet* last, Minor minor) {
  bool sorted = true;
  for (Triplet* p = first; p + 1 < last; ++p) {
    if (minor(p[1]) < minor(p[0])) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // Insertion sort spares short runs the scratch memory std::stable_sort may ask for. Its strict
  // comparison stops at an equal minor index, so equal entries keep their order.
  if (last - first <= 32) {
    for (Triplet* p = first + 1; p < last; ++p) {
      Triplet moving = *p;
      Triplet* q = p;
      while (q > first && minor(moving) < minor(q[-1])) {
        *q = q[-1];
        --q;
      }
      *q = moving;
    }
    return;
  }
  std::stable_sort(first, last, [&](const Triplet& a, const Triplet& b) { return minor(a) < minor(b); });
}

// Orders by major, then minor index. Major indices must be below extent, since the counting pass
// uses them as array positions unchecked.
template <typename Major, typename Minor>
void sort_triplets_by(std::vector<Triplet>& triplets, std::uint64_t extent, Major major, Minor minor) {
  const std::size_t n = triplets.size();
  if (n < 2) return;
  auto less = [&](const Triplet& a, const Triplet& b) {
    const std::uint64_t ma = major(a);
    const std::uint64_t mb = major(b);
    return ma < mb || (ma == mb && minor(a) < minor(b));
  };
  bool sorted = true;
  for (std::size_t k = 1; k < n; ++k) {
    if (less(triplets[k], triplets[k - 1])) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // The counting pass costs time and memory in proportion to extent, so a thinly filled range is
  // sorted by comparison. With 100 entries the limit is 1224.
  if (extent > 2 * static_cast<std::uint64_t>(n) + 1024) {
    std::stable_sort(triplets.begin(), triplets.end(), less);
    return;
  }
  // Counting pass over the major index, then each run by its minor index.
  std::vector<std::uint64_t> cursor(extent + 1, 0);
  // Counts go one place up, so that the running sum leaves the start of run m in cursor[m]. Major
  // indices 0, 2, 0 with extent 3 give counts 0, 2, 0, 1 and then starts 0, 2, 2, 3.
  for (const Triplet& e : triplets) ++cursor[major(e) + 1];
  for (std::uint64_t m = 0; m < extent; ++m) cursor[m + 1] += cursor[m];
  std::vector<Triplet> out(n);
  // Scattering in input order is what keeps the whole sort stable.
  for (const Triplet& e : triplets) out[cursor[major(e)]++] = e;
  // cursor[m] now holds the end of run m, which is the start of run m + 1.
  std::uint64_t begin = 0;
  for (std::uint64_t m = 0; m < extent; ++m) {
    const std::uint64_t end = cursor[m];
    if (end - begin > 1) sort_segment(out.data() + begin, out.data() + end, minor);
    begin = end;
  }
  triplets.swap(out);
}

}  // namespace

ValueArray::ValueArray(std::vector<Complex> values) {
  bool real = true;
  // A NaN imaginary part fails the comparison and keeps the array complex, while -0.0 passes and
  // loses its sign. An empty array counts as real.
  for (const Complex& v : values) real = real && v.imag() == 0.0;
  if (real) {
    real_.resize(values.size());
    for (std::size_t p = 0; p < values.size(); ++p) real_[p] = values[p].real();
  } else {
    is_real_ = false;
    complex_ = std::move(values);
  }
}

std::vector<Complex> ValueArray::to_complex() const {
  if (!is_real_) return complex_;
  std::vector<Complex> out(real_.size());
  for (std::size_t p = 0; p < real_.size(); ++p) out[p] = Complex(real_[p], 0.0);
  return out;
}

IndexArray::IndexArray(std::vector<std::uint64_t> indices) {
  bool narrow = true;
  for (std::uint64_t i : indices) narrow = narrow && i <= UINT32_MAX;
  if (narrow) {
    narrow_.resize(indices.size());
    for (std::size_t p = 0; p < indices.size(); ++p) narrow_[p] = static_cast<std::uint32_t>(indices[p]);
  } else {
    is_narrow_ = false;
    wide_ = std::move(indices);
  }
}

std::vector<std::uint64_t> IndexArray::to_wide() const {
  if (!is_narrow_) return wide_;
  return std::vector<std::uint64_t>(narrow_.begin(), narrow_.end());
}

// Compares indices and not widths: a narrow and a wide array holding the same numbers are equal.
bool operator==(const IndexArray& a, const IndexArray& b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.is_narrow_ == b.is_narrow_) return a.narrow_ == b.narrow_ && a.wide_ == b.wide_;
  for (std::size_t p = 0; p < a.size(); ++p) {
    if (a[p] != b[p]) return false;
  }
  return true;
}

void require_pointer_array(MatrixFormat format, std::uint64_t extent) {
  // A pointer array has one entry more than extent. The largest extent is tested first because
  // adding 1 would wrap it to 0, which holdable accepts.
  if (extent == UINT64_MAX || !holdable(extent + 1, sizeof(std::uint64_t))) {
    if (format == MatrixFormat::Csc) refuse_pointer_array("csc", "columns", extent);
    refuse_pointer_array("csr", "rows", extent);
  }
}

// Keeps the entries in their given order, duplicates included. Realness is settled in the first
// pass, so real values go to doubles without a complex array in between.
MatrixFree matrix_free_storage(std::span<const Triplet> entries) {
  const std::size_t n = entries.size();
  std::vector<std::uint64_t> rows(n);
  std::vector<std::uint64_t> cols(n);
  bool real = true;
  for (std::size_t k = 0; k < n; ++k) {
    rows[k] = entries[k].row;
    cols[k] = entries[k].col;
    real = real && entries[k].value.imag() == 0.0;
  }
  ValueArray values;
  if (real) {
    std::vector<double> re(n);
    for (std::size_t k = 0; k < n; ++k) re[k] = entries[k].value.real();
    values = ValueArray(std::move(re));
  } else {
    std::vector<Complex> cx(n);
    for (std::size_t k = 0; k < n; ++k) cx[k] = entries[k].value;
    values = ValueArray(std::move(cx));
  }
  return MatrixFree{IndexArray(std::move(rows)), IndexArray(std::move(cols)), std::move(values)};
}

// Gives each distinct diagonal a run of `rows` slots indexed by the entry's row, which must be
// below `rows`; slots without an entry stay zero. Of two entries at one position the later wins,
// since values are assigned and not added.
Dia dia_storage(std::span<const Triplet> entries, std::uint64_t rows) {
  Dia dia;
  if (entries.empty()) return dia;
  // For a column beyond the row the unsigned difference wraps and the cast yields the negative
  // offset: row 0, column 2 gives -2.
  auto offset_of = [](const Triplet& e) { return static_cast<std::int64_t>(e.row - e.col); };
  // Distinct offsets, ascending.
  std::uint64_t max_col = 0;
  for (const Triplet& e : entries) max_col = std::max(max_col, e.col);
  const std::uint64_t n = entries.size();
  // When the dimensions are in proportion to the entry count, a lookup table over all possible
  // offsets replaces sorting and searching.
  const bool bounded = rows <= 2 * n + 1024 && max_col <= 2 * n + 1024;
  std::vector<std::int64_t> slot_of_offset;  // bounded case: offset + max_col -> k
  if (bounded) {
    const std::uint64_t span = rows + max_col + 1;
    std::vector<std::uint8_t> present(span, 0);
    // Shifting by max_col keeps positions from going below zero: with max_col 3, offset -3 maps to
    // 0 and offset 1 to 4.
    for (const Triplet& e : entries) present[e.row + max_col - e.col] = 1;
    slot_of_offset.assign(span, -1);
    for (std::uint64_t s = 0; s < span; ++s) {
      if (present[s]) {
        slot_of_offset[s] = static_cast<std::int64_t>(dia.offsets.size());
        dia.offsets.push_back(static_cast<std::int64_t>(s) - static_cast<std::int64_t>(max_col));
      }
    }
  } else {
    dia.offsets.reserve(entries.size());
    for (const Triplet& e : entries) dia.offsets.push_back(offset_of(e));
    std::sort(dia.offsets.begin(), dia.offsets.end());
    dia.offsets.erase(std::unique(dia.offsets.begin(), dia.offsets.end()), dia.offsets.end());
  }
  std::uint64_t slots = 0;
  // A few entries on many diagonals can need far more room than the entries: 1000 diagonals of
  // 1000000 rows take 10^9 slots.
  if (!holdable_product(dia.offsets.size(), rows, sizeof(Complex), slots)) {
    throw TalvoError::dimension_mismatch("dia storage of " + std::to_string(dia.offsets.size()) +
                                         " diagonals with " + std::to_string(rows) +
                                         " rows is too large to hold");
  }
  dia.data.assign(slots, Complex(0.0, 0.0));
  for (const Triplet& e : entries) {
    std::uint64_t k = 0;
    if (bounded) {
      k = static_cast<std::uint64_t>(slot_of_offset[e.row + max_col - e.col]);
    } else {
      k = static_cast<std::uint64_t>(std::lower_bound(dia.offsets.begin(), dia.offsets.end(), offset_of(e)) -
                                     dia.offsets.begin());
    }
    dia.data[k * rows + e.row] = e.value;
  }
  return dia;
}

// Dense and diagonal values are scanned up to the first imaginary part that is not zero, NaN
// included; the other formats answer from the flag of their ValueArray.
bool storage_is_real(const Storage& storage) noexcept {
  auto all_real = [](std::span<const Complex> values) {
    for (const Complex& v : values) {
      if (!(v.imag() == 0.0)) return false;
    }
    return true;
  };
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          return all_real(s.values);
        } else if constexpr (std::is_same_v<S, Csc> || std::is_same_v<S, Csr>) {
          return s.values.is_real();
        } else if constexpr (std::is_same_v<S, Dia>) {
          return all_real(s.data);
        } else {
          return s.values.is_real();
        }
      },
      storage);
}

bool storage_is_finite(const Storage& storage) noexcept {
  auto all_finite = [](std::span<const Complex> values) {
    for (const Complex& v : values) {
      if (!finite(v)) return false;
    }
    return true;
  };
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          return all_finite(s.values);
        } else if constexpr (std::is_same_v<S, Csc> || std::is_same_v<S, Csr> ||
                             std::is_same_v<S, MatrixFree>) {
          if (s.values.is_real()) {
            for (double v : s.values.real_values())
              if (!std::isfinite(v)) return false;
            return true;
          }
          return all_finite(s.values.complex_values());
        } else {
          return all_finite(s.data);
        }
      },
      storage);
}

void sort_triplets(std::vector<Triplet>& triplets, TripletOrder order, std::uint64_t rows,
                   std::uint64_t cols) {
  auto row = [](const Triplet& e) { return e.row; };
  auto col = [](const Triplet& e) { return e.col; };
  // The extent passed must belong to the leading index, as it sizes the counting pass.
  if (order == TripletOrder::RowMajor) {
    sort_triplets_by(triplets, rows, row, col);
  } else {
    sort_triplets_by(triplets, cols, col, row);
  }
}

}  // namespace talvo
