/*
 * Builds, converts, reads and applies a matrix whose entries sit in one of several layouts: dense,
 * compressed by row or by column, by diagonal, or as a sorted entry list. The factories turn
 * entries or ready-made arrays into a storage variant and set up the order and uniqueness that
 * later lookups depend on. value_at bisects on that order, and the Hermitian test reads each
 * mirror entry through it. Conversion goes either through a direct counting scatter or through a
 * row-major triplet list. The plain and transposed products check lengths and hand over to format
 * kernels, while the shifted and off-diagonal products walk the stored positions themselves.
 */
#include "operator/operator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "backend/sparse_lu.hpp"
#include "core/complex.hpp"
#include "core/exact_arithmetic.hpp"
#include "core/hermitian.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "operator/format_kernels.hpp"

namespace talvo {
namespace {

using format_kernels::as_doubles;
using format_kernels::diagonal_rows;

// Only builds the error; from_storage throws it once its validity visit has returned false, so the
// message names the layout and the shape but not which rule failed.
TalvoError invalid_storage(MatrixFormat format, Shape shape) {
  return TalvoError::dimension_mismatch("invalid " + std::string(matrix_format_name(format)) +
                                        " storage for shape " + format_shape(shape));
}

// Accepts major + 1 non-decreasing offsets running from 0 to the entry count, with minor indices
// in range and strictly ascending inside each run. Strict ascent also rules out duplicates, and
// value_at needs it for its binary search. With minor = 4 and ptr {0, 2, 3}, the indices {1, 3, 0}
// pass, while {3, 1, 0} fail at p = 1 because 1 <= 3.
bool compressed_is_valid(std::span<const std::uint64_t> ptr, const IndexArray& index_array,
                         std::size_t values, std::uint64_t major, std::uint64_t minor) {
  // For the largest 64-bit major, major + 1 would wrap to 0 and match an empty pointer array. The
  // size test also has to precede the reads of ptr[0] and ptr[major] below.
  if (major == UINT64_MAX || ptr.size() != major + 1 || index_array.size() != values) return false;
  if (ptr[0] != 0 || ptr[major] != index_array.size()) return false;
  return index_array.visit([&](auto indices) {
    for (std::uint64_t m = 0; m < major; ++m) {
      const std::uint64_t begin = ptr[m];
      const std::uint64_t end = ptr[m + 1];
      // The last pointer is known to equal the entry count, but one in the middle can overshoot
      // before a later one comes back down. With ptr {0, 9, 3} and 3 indices, run 0 would read
      // past the end if it were not stopped here.
      if (end < begin || end > indices.size()) return false;
      for (std::uint64_t p = begin; p < end; ++p) {
        if (indices[p] >= minor) return false;
        // The order starts afresh in each run, so the first index of a run is not compared with
        // the last one of the run before.
        if (p > begin && indices[p] <= indices[p - 1]) return false;
      }
    }
    return true;
  });
}

// The pointer and index arrays of compressed storage, by major index.
const std::vector<std::uint64_t>& compressed_ptr(const Csr& s) { return s.row_ptr; }
const std::vector<std::uint64_t>& compressed_ptr(const Csc& s) { return s.col_ptr; }
const IndexArray& compressed_indices(const Csr& s) { return s.col_indices; }
const IndexArray& compressed_indices(const Csc& s) { return s.row_indices; }

// kind is put directly before the word "input", so a non-empty one must bring its own trailing
// space, as "real " does in apply_real.
std::string length_text(Shape shape, const char* kind, std::size_t x_len, std::size_t y_len) {
  return "shape " + format_shape(shape) + " requires " + kind + "input length " + std::to_string(shape.cols) +
         " and output length " + std::to_string(shape.rows) + ", got " + std::to_string(x_len) + " and " +
         std::to_string(y_len);
}

// Sorts one run of a compressed array by its minor indices, stably, moving
// the values along.
template <typename Value>
void sort_run(std::uint64_t* idx, Value* val, std::uint64_t len,
              std::vector<std::pair<std::uint64_t, std::uint64_t>>& scratch_order,
              std::vector<Value>& scratch_values) {
  // Equal neighbours count as sorted, since compress_entries sums repeats in the order it finds
  // them. A run that arrives in order costs this scan and no scratch memory.
  bool sorted = true;
  for (std::uint64_t k = 1; k < len; ++k) {
    if (idx[k] < idx[k - 1]) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // Short runs are sorted by insertion in place. The strict comparison stops at an equal index, so
  // repeated positions keep their input order, and with it the rounding of their later sum.
  if (len <= 32) {
    for (std::uint64_t k = 1; k < len; ++k) {
      const std::uint64_t moving_idx = idx[k];
      const Value moving_val = val[k];
      std::uint64_t q = k;
      while (q > 0 && moving_idx < idx[q - 1]) {
        idx[q] = idx[q - 1];
        val[q] = val[q - 1];
        --q;
      }
      idx[q] = moving_idx;
      val[q] = moving_val;
    }
    return;
  }
  // Longer runs sort pairs of index and old position, then gather the values through those
  // positions. The gathered values need a buffer of their own, because writing them straight into
  // val could overwrite one that a later k still has to read. The buffers belong to the caller and
  // are reused from run to run.
  scratch_order.resize(len);
  scratch_values.resize(len);
  for (std::uint64_t k = 0; k < len; ++k) scratch_order[k] = {idx[k], k};
  std::stable_sort(scratch_order.begin(), scratch_order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::uint64_t k = 0; k < len; ++k) scratch_values[k] = val[scratch_order[k].second];
  for (std::uint64_t k = 0; k < len; ++k) {
    idx[k] = scratch_order[k].first;
    val[k] = scratch_values[k];
  }
}

// Compressed storage straight from validated, unsorted entries: a counting
// pass scatters them into their rows (or columns) in input order, each run
// is sorted by its minor index, and entries at one position are summed from
// zero in input order, with small sums dropped, compacting in place.
template <bool ByRow, typename Value>
void compress_entries(const std::vector<Triplet>& triplets, std::uint64_t extent,
                      std::vector<std::uint64_t>& ptr, std::vector<std::uint64_t>& idx,
                      std::vector<Value>& val) {
  const std::size_t n = triplets.size();
  // Each count goes one slot above its run, so the prefix sum leaves ptr[m] at the start of run m.
  // By row with extent 3, the entries (0,1,1.0), (2,0,5.0), (0,1,2.0) give counts {0,2,0,1} and
  // starts {0,2,2,3}.
  ptr.assign(extent + 1, 0);
  for (const Triplet& t : triplets) ++ptr[(ByRow ? t.row : t.col) + 1];
  for (std::uint64_t m = 0; m < extent; ++m) ptr[m + 1] += ptr[m];
  idx.resize(n);
  val.resize(n);
  for (const Triplet& t : triplets) {
    // The start of a run doubles as its write cursor and finishes at the run's end: the starts
    // {0,2,2,3} above become {2,2,3,3}. Nothing is bounds-checked here, so the indices must have
    // been checked beforehand, as assemble_triplets does.
    const std::uint64_t q = ptr[ByRow ? t.row : t.col]++;
    idx[q] = ByRow ? t.col : t.row;
    // Taking the real part alone loses nothing, because the double instance is chosen only after
    // assemble_triplets has found every imaginary part to be zero.
    if constexpr (std::is_same_v<Value, double>) {
      val[q] = t.value.real();
    } else {
      val[q] = t.value;
    }
  }
  // ptr[m] is now the end of run m; walk the runs and compact.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> scratch_order;
  std::vector<Value> scratch_values;
  std::uint64_t begin = 0;
  std::uint64_t out = 0;
  for (std::uint64_t m = 0; m < extent; ++m) {
    const std::uint64_t end = ptr[m];
    sort_run(idx.data() + begin, val.data() + begin, end - begin, scratch_order, scratch_values);
    for (std::uint64_t k = begin; k < end;) {
      const std::uint64_t minor = idx[k];
      Value sum = Value(0.0);
      for (; k < end && idx[k] == minor; ++k) sum += val[k];
      if (entry_is_kept(Complex(sum))) {
        // out never passes the read position: each group consumes at least one entry and writes at
        // most one, so compaction cannot overwrite an entry that is still to be read.
        idx[out] = minor;
        val[out] = sum;
        ++out;
      }
    }
    // begin must take the old end of the run before ptr[m] is replaced by the compacted end. In
    // the example the two (0,1) entries merge into 3.0, and if both sums are kept ptr reads
    // {1,1,2,3} after the loop.
    begin = end;
    ptr[m] = out;
  }
  // Compacted ends turn into starts by moving up one slot, from the top down so that each is
  // copied before it is overwritten. The example's {1,1,2,3} becomes {0,1,1,2}.
  for (std::uint64_t m = extent; m > 0; --m) ptr[m] = ptr[m - 1];
  ptr[0] = 0;
  idx.resize(out);
  val.resize(out);
  // Memory is given back only when more than about an eighth of the entries went away, as
  // shrinking may reallocate and copy. For n = 1000 the limit is 875 entries; for n below 8 the
  // division gives 0, so a single lost entry is enough.
  if (out < n - n / 8) {
    idx.shrink_to_fit();
    val.shrink_to_fit();
  }
}

// extent must be the row count for ByRow and the column count otherwise, since it sizes the
// pointer array that the entries are counted into.
template <bool ByRow>
Storage compressed_from_entries(const std::vector<Triplet>& triplets, std::uint64_t extent, bool real) {
  std::vector<std::uint64_t> ptr;
  std::vector<std::uint64_t> idx;
  ValueArray values;
  if (real) {
    std::vector<double> val;
    compress_entries<ByRow>(triplets, extent, ptr, idx, val);
    values = ValueArray(std::move(val));
  } else {
    std::vector<Complex> val;
    compress_entries<ByRow>(triplets, extent, ptr, idx, val);
    values = ValueArray(std::move(val));  // held as doubles if every sum is real
  }
  if constexpr (ByRow) {
    return Storage(Csr{std::move(ptr), std::move(idx), std::move(values)});
  } else {
    return Storage(Csc{std::move(ptr), std::move(idx), std::move(values)});
  }
}

// Visits the entries of csc, csr or matrix-free storage in storage order.
template <typename F>
void for_each_sparse_entry(const Storage& storage, F&& f) {
  // Dense and dia storage match no branch, so f is not called for them; for_each_position deals
  // with those two before it comes here.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Csc>) {
          // Adding one to j, rather than taking one from the size, keeps the bound from wrapping
          // round when the pointer array is empty.
          for (std::uint64_t j = 0; j + 1 < s.col_ptr.size(); ++j) {
            for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
              f(s.row_indices[p], j, s.values[p]);
            }
          }
        } else if constexpr (std::is_same_v<S, Csr>) {
          for (std::uint64_t i = 0; i + 1 < s.row_ptr.size(); ++i) {
            for (std::uint64_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) {
              f(i, s.col_indices[p], s.values[p]);
            }
          }
        } else if constexpr (std::is_same_v<S, MatrixFree>) {
          for (std::size_t k = 0; k < s.size(); ++k) f(s.rows[k], s.cols[k], s.values[k]);
        }
      },
      storage);
}

// Visits every position the storage holds, in storage order: each slot of
// dense and dia storage (zeros included) and each entry of the others.
template <typename F>
void for_each_position(const Storage& storage, Shape shape, F&& f) {
  if (const Dense* dense = std::get_if<Dense>(&storage)) {
    // Dense values lie row by row, so with 3 columns slot 5 is row 1, column 2. With no columns
    // there are no values either, and the division by zero is never reached.
    for (std::uint64_t p = 0; p < dense->values.size(); ++p) f(p / shape.cols, p % shape.cols, dense->values[p]);
  } else if (const Dia* dia = std::get_if<Dia>(&storage)) {
    for (std::size_t k = 0; k < dia->offsets.size(); ++k) {
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      diagonal_rows(dia->offsets[k], shape.rows, shape.cols, first, last);
      // Every diagonal owns a block of shape.rows slots indexed by row, even for rows where the
      // diagonal lies outside the matrix; first and last leave those out.
      const Complex* d = dia->data.data() + k * shape.rows;
      // Offsets are row minus column, and unsigned wrap-around handles negative ones. Offset -1
      // becomes 2^64 - 1, and i minus that wraps to i + 1, the column just right of the main
      // diagonal.
      const auto offset = static_cast<std::uint64_t>(dia->offsets[k]);
      for (std::uint64_t i = first; i < last; ++i) f(i, i - offset, d[i]);
    }
  } else {
    for_each_sparse_entry(storage, f);
  }
}

// These are the layouts for_each_sparse_entry can walk in row or column order, which
// convert_sparse needs for its stable scatter.
bool is_sparse_list(MatrixFormat format) {
  return format == MatrixFormat::Csc || format == MatrixFormat::Csr || format == MatrixFormat::MatrixFree;
}

// Conversion among csc, csr and matrix_free by one counting pass over the
// target's major index: the source holds each position once, sorted by row
// or by column, so a stable scatter leaves every run sorted. Entries that
// the entry list would drop are dropped, and non-finite ones refused, as
// construction from that list would.
Storage convert_sparse(const Storage& from, Shape shape, MatrixFormat to) {
  // An entry list is ordered by row, so it shares the row path with csr and differs only in what
  // is kept at the end.
  const bool by_row = to != MatrixFormat::Csc;
  const std::uint64_t extent = by_row ? shape.rows : shape.cols;
  std::vector<std::uint64_t> ptr(extent + 1, 0);
  bool real = true;
  // The first pass counts the kept entries and finds out whether doubles can hold them. The second
  // pass must apply the same entry_is_kept test, or its cursors would run past the ranges counted
  // here. Throwing at this point means that no target array has been filled yet.
  for_each_sparse_entry(from, [&](std::uint64_t r, std::uint64_t c, Complex v) {
    if (!finite(v)) {
      throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
    }
    if (entry_is_kept(v)) {
      ++ptr[(by_row ? r : c) + 1];
      real = real && v.imag() == 0.0;
    }
  });
  for (std::uint64_t m = 0; m < extent; ++m) ptr[m + 1] += ptr[m];
  const std::uint64_t total = ptr[extent];
  std::vector<std::uint64_t> idx(total);
  // An entry list also keeps each entry's row.
  std::vector<std::uint64_t> major;
  if (to == MatrixFormat::MatrixFree) major.resize(total);
  std::vector<double> re;
  std::vector<Complex> cx;
  if (real) {
    re.resize(total);
  } else {
    cx.resize(total);
  }
  for_each_sparse_entry(from, [&](std::uint64_t r, std::uint64_t c, Complex v) {
    if (!entry_is_kept(v)) return;
    const std::uint64_t q = ptr[by_row ? r : c]++;
    idx[q] = by_row ? c : r;
    // major has slots only when an entry list is being built. An empty one with that target means
    // total is 0, and then no kept entry reaches this line. Since q falls in the range of row r,
    // the rows come out ascending.
    if (!major.empty()) major[q] = r;
    if (real) {
      re[q] = v.real();
    } else {
      cx[q] = v;
    }
  });
  // The cursors stand at the run ends and are moved back to starts, as in compress_entries. An
  // entry list then discards ptr, which served only to place its entries.
  for (std::uint64_t m = extent; m > 0; --m) ptr[m] = ptr[m - 1];
  ptr[0] = 0;
  ValueArray values = real ? ValueArray(std::move(re)) : ValueArray(std::move(cx));
  if (to == MatrixFormat::MatrixFree) {
    return Storage(MatrixFree{IndexArray(std::move(major)), IndexArray(std::move(idx)), std::move(values)});
  }
  if (by_row) return Storage(Csr{std::move(ptr), std::move(idx), std::move(values)});
  return Storage(Csc{std::move(ptr), std::move(idx), std::move(values)});
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Operator Operator::from_dense(std::uint64_t rows, std::uint64_t cols, std::vector<Complex> values) {
  std::uint64_t count = 0;
  // The overflow test matters because a wrapped product could match by accident: 2^32 rows by 2^32
  // columns wraps to 0, the size of an empty vector.
  if (__builtin_mul_overflow(rows, cols, &count) || count != values.size()) {
    throw TalvoError::dimension_mismatch("dense storage has " + std::to_string(values.size()) +
                                         " entries for shape (" + std::to_string(rows) + ", " +
                                         std::to_string(cols) + ")");
  }
  return Operator(Shape{rows, cols}, Storage(std::in_place_type<Dense>, Dense{std::move(values)}));
}

// Takes entries in any order, repeats included. Bounds and finiteness of the inputs are checked in
// assemble_triplets before anything is placed, and the check here looks at the finished sums.
Operator Operator::from_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets,
                                 MatrixFormat format) {
  Operator op = assemble_triplets(rows, cols, std::move(triplets), format);
  // Finite entries at one position can still sum to infinity.
  if (!storage_is_finite(op.storage_)) {
    throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
  }
  return op;
}

// Checks each input but not the sums, so 1e308 given twice at one position passes here and becomes
// infinite; from_triplets catches that afterwards. Each layout sums repeats from zero in input
// order, but the dense path stores its sums without the entry_is_kept test.
Operator Operator::assemble_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets,
                                     MatrixFormat format) {
  bool real = true;
  for (const Triplet& t : triplets) {
    if (t.row >= rows || t.col >= cols || !finite(t.value)) {
      throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
    }
    real = real && t.value.imag() == 0.0;
  }
  const Shape shape{rows, cols};
  if (format == MatrixFormat::Csr) {
    // Has to run before compress_entries allocates rows + 1 pointers, a size that follows from the
    // shape and not from the number of entries.
    require_pointer_array(format, rows);
    return Operator(shape, compressed_from_entries<true>(triplets, rows, real));
  }
  if (format == MatrixFormat::Csc) {
    require_pointer_array(format, cols);
    return Operator(shape, compressed_from_entries<false>(triplets, cols, real));
  }
  if (format == MatrixFormat::Dense) {
    const std::uint64_t count = checked_dense_count(rows, cols);
    std::vector<Complex> values(count, Complex(0.0, 0.0));
    for (const Triplet& t : triplets) values[t.row * cols + t.col] += t.value;
    return from_dense(rows, cols, std::move(values));
  }
  // "dia" and "matrix_free": bring entries at one position together (stably,
  // so that they are summed in input order), sum them from zero, and drop the
  // small sums.
  sort_triplets(triplets, TripletOrder::RowMajor, rows, cols);
  std::size_t kept = 0;
  // kept never exceeds the index where the current group began, so the write lands on entries that
  // are already summed. For (0,0,1), (0,0,2), (1,1,4) the inner loop stops at k = 2, slot 0
  // receives 3 and slot 1 receives 4, provided both sums are kept.
  for (std::size_t k = 0; k < triplets.size();) {
    const std::uint64_t row = triplets[k].row;
    const std::uint64_t col = triplets[k].col;
    Complex sum(0.0, 0.0);
    for (; k < triplets.size() && triplets[k].row == row && triplets[k].col == col; ++k) {
      sum += triplets[k].value;
    }
    if (entry_is_kept(sum)) triplets[kept++] = Triplet{row, col, sum};
  }
  triplets.resize(kept);
  if (format == MatrixFormat::Dia) return Operator(shape, Storage(dia_storage(triplets, rows)));
  return Operator(shape, Storage(matrix_free_storage(triplets)));
}

// Unlike from_triplets, this neither sums repeats nor checks bounds or finiteness. Callers must
// pass in-range entries with at most one for each position, because indices go straight into array
// subscripts and repeats would break the strict order that value_at searches on.
Operator Operator::from_entries_as_given(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> entries,
                                        MatrixFormat format) {
  const Shape shape{rows, cols};
  // Only exact zeros go, and negative zero compares equal and goes too. Tiny values stay, where
  // from_triplets would put them through entry_is_kept.
  std::erase_if(entries, [](const Triplet& t) { return t.value == Complex(0.0, 0.0); });
  if (format == MatrixFormat::Dense) {
    std::vector<Complex> values(checked_dense_count(rows, cols), Complex(0.0, 0.0));
    for (const Triplet& t : entries) values[t.row * cols + t.col] = t.value;
    return from_dense(rows, cols, std::move(values));
  }
  const bool by_columns = format == MatrixFormat::Csc;
  sort_triplets(entries, by_columns ? TripletOrder::ColMajor : TripletOrder::RowMajor, rows, cols);
  if (format == MatrixFormat::Dia) return Operator(shape, Storage(dia_storage(entries, rows)));
  if (format == MatrixFormat::MatrixFree) return Operator(shape, Storage(matrix_free_storage(entries)));
  const std::uint64_t extent = by_columns ? cols : rows;
  require_pointer_array(format, extent);
  std::vector<std::uint64_t> ptr(extent + 1, 0);
  std::vector<std::uint64_t> index;
  std::vector<Complex> values;
  index.reserve(entries.size());
  values.reserve(entries.size());
  for (const Triplet& t : entries) {
    // The entries are already sorted by the major index, so appending them in turn leaves each run
    // contiguous. The counts only have to be summed into starts, with no scatter and no cursor to
    // restore.
    ++ptr[(by_columns ? t.col : t.row) + 1];
    index.push_back(by_columns ? t.row : t.col);
    values.push_back(t.value);
  }
  for (std::uint64_t m = 0; m < extent; ++m) ptr[m + 1] += ptr[m];
  ValueArray held(std::move(values));
  if (by_columns) return Operator(shape, Storage(Csc{std::move(ptr), std::move(index), std::move(held)}));
  return Operator(shape, Storage(Csr{std::move(ptr), std::move(index), std::move(held)}));
}

// Adopts caller-built arrays without sorting or repairing them, so every structural rule the other
// methods rely on is tested first. Apart from the dia padding, the values themselves are not
// inspected.
Operator Operator::from_storage(std::uint64_t rows, std::uint64_t cols, Storage storage) {
  const Shape shape{rows, cols};
  const MatrixFormat format = storage_format(storage);
  const bool valid = std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          std::uint64_t count = 0;
          return !__builtin_mul_overflow(rows, cols, &count) && count == s.values.size();
        } else if constexpr (std::is_same_v<S, Csc>) {
          return compressed_is_valid(s.col_ptr, s.row_indices, s.values.size(), cols, rows);
        } else if constexpr (std::is_same_v<S, Csr>) {
          return compressed_is_valid(s.row_ptr, s.col_indices, s.values.size(), rows, cols);
        } else if constexpr (std::is_same_v<S, Dia>) {
          std::uint64_t slots = 0;
          // The block size must be known to match before the loop below forms pointers at k *
          // rows, and a wrapped product must not pass for a match.
          if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.offsets.size()), rows, &slots) ||
              slots != s.data.size()) {
            return false;
          }
          for (std::size_t k = 0; k < s.offsets.size(); ++k) {
            // Strictly ascending offsets let value_at and diagonal_sum find a diagonal by
            // bisection, and guarantee that no diagonal is stored twice.
            if (k > 0 && s.offsets[k] <= s.offsets[k - 1]) return false;
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            diagonal_rows(s.offsets[k], rows, cols, first, last);
            const Complex* d = s.data.data() + k * rows;
            for (std::uint64_t i = 0; i < rows; ++i) {
              // Slots where the diagonal lies outside the matrix must be zero, since nnz and
              // largest_entry scan the whole data array and would otherwise take padding for
              // entries. A NaN there fails the comparison and is refused as well.
              if ((i < first || i >= last) && !(d[i] == Complex(0.0, 0.0))) return false;
            }
          }
          return true;
        } else {
          // Both lengths are compared before the loop, which indexes rows and cols together.
          if (s.rows.size() != s.values.size() || s.cols.size() != s.values.size()) return false;
          for (std::size_t k = 0; k < s.size(); ++k) {
            const std::uint64_t r = s.rows[k];
            const std::uint64_t c = s.cols[k];
            if (r >= rows || c >= cols) return false;
            // The list must be strictly row-major: (0,2), (1,0) passes, while (1,0), (0,2) and a
            // repeated (1,0) both fail. The bisection in value_at depends on this.
            if (k > 0 && (r < s.rows[k - 1] || (r == s.rows[k - 1] && c <= s.cols[k - 1]))) return false;
          }
          return true;
        }
      },
      storage);
  if (!valid) throw invalid_storage(format, shape);
  return Operator(shape, std::move(storage));
}

// ---------------------------------------------------------------------------
// Reading back

std::vector<Complex> Operator::to_dense() const {
  const std::uint64_t rows = shape_.rows;
  const std::uint64_t cols = shape_.cols;
  // Positions the storage does not hold keep this zero. Plain assignment is enough below, because
  // a position is expected at most once in the storage.
  std::vector<Complex> out(checked_dense_count(rows, cols), Complex(0.0, 0.0));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          std::copy(s.values.begin(), s.values.end(), out.begin());
        } else if constexpr (std::is_same_v<S, Csc>) {
          for (std::uint64_t j = 0; j < cols; ++j) {
            for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
              out[s.row_indices[p] * cols + j] = s.values[p];
            }
          }
        } else if constexpr (std::is_same_v<S, Csr>) {
          for (std::uint64_t i = 0; i < rows; ++i) {
            for (std::uint64_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) {
              out[i * cols + s.col_indices[p]] = s.values[p];
            }
          }
        } else if constexpr (std::is_same_v<S, Dia>) {
          for (std::size_t k = 0; k < s.offsets.size(); ++k) {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            diagonal_rows(s.offsets[k], rows, cols, first, last);
            const Complex* d = s.data.data() + k * rows;
            for (std::uint64_t i = first; i < last; ++i) {
              out[i * cols + (i - static_cast<std::uint64_t>(s.offsets[k]))] = d[i];
            }
          }
        } else {
          for (std::size_t k = 0; k < s.size(); ++k) out[s.rows[k] * cols + s.cols[k]] = s.values[k];
        }
      },
      storage_);
  return out;
}

// The list comes back in row-major order whatever the layout. Dense and dia slots are filtered by
// entry_is_kept, since they hold zeros as a matter of course; entries of the other layouts are
// passed on as stored.
std::vector<Triplet> Operator::triplets() const {
  const std::uint64_t rows = shape_.rows;
  const std::uint64_t cols = shape_.cols;
  return std::visit(
      [&](const auto& s) -> std::vector<Triplet> {
        using S = std::decay_t<decltype(s)>;
        std::vector<Triplet> out;
        if constexpr (std::is_same_v<S, Dense>) {
          // Counted first, so that the list is reserved whole rather than
          // grown by doubling (which maps up to three times its size).
          out.reserve(
              static_cast<std::size_t>(std::count_if(s.values.begin(), s.values.end(), entry_is_kept)));
          for (std::size_t p = 0; p < s.values.size(); ++p) {
            if (entry_is_kept(s.values[p])) out.push_back(Triplet{p / cols, p % cols, s.values[p]});
          }
        } else if constexpr (std::is_same_v<S, Csc>) {
          out.reserve(s.values.size());
          for (std::uint64_t j = 0; j < cols; ++j) {
            for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
              out.push_back(Triplet{s.row_indices[p], j, s.values[p]});
            }
          }
          // The walk above goes column by column, so the list needs sorting; csr and the entry
          // list are in row order already.
          sort_triplets(out, TripletOrder::RowMajor, rows, cols);
        } else if constexpr (std::is_same_v<S, Csr>) {
          out.reserve(s.values.size());
          for (std::uint64_t i = 0; i < rows; ++i) {
            for (std::uint64_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) {
              out.push_back(Triplet{i, s.col_indices[p], s.values[p]});
            }
          }
        } else if constexpr (std::is_same_v<S, Dia>) {
          out.reserve(static_cast<std::size_t>(std::count_if(s.data.begin(), s.data.end(), entry_is_kept)));
          for (std::size_t k = 0; k < s.offsets.size(); ++k) {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            diagonal_rows(s.offsets[k], rows, cols, first, last);
            const Complex* d = s.data.data() + k * rows;
            for (std::uint64_t i = first; i < last; ++i) {
              if (entry_is_kept(d[i])) {
                out.push_back(Triplet{i, i - static_cast<std::uint64_t>(s.offsets[k]), d[i]});
              }
            }
          }
          sort_triplets(out, TripletOrder::RowMajor, rows, cols);
        } else {
          out.reserve(s.size());
          for (std::size_t k = 0; k < s.size(); ++k) out.push_back(s.entry(k));
        }
        return out;
      },
      storage_);
}

// Returns a copy when the format is unchanged, so tiny or non-finite stored values survive that
// case. A real conversion goes through convert_sparse or from_triplets, and both refuse non-finite
// values.
Operator Operator::converted(MatrixFormat format) const {
  const MatrixFormat own = this->format();
  if (format == own) return *this;
  if (is_sparse_list(own) && is_sparse_list(format)) {
    const std::uint64_t extent = format == MatrixFormat::Csc ? shape_.cols : shape_.rows;
    if (format != MatrixFormat::MatrixFree) {
      require_pointer_array(format, extent);
      return Operator(shape_, convert_sparse(storage_, shape_, format));
    }
    // The counting pass needs a pointer array as long as the row count, which an entry list would
    // not otherwise require. It is used only while that array is in proportion to the entries: 10
    // entries allow up to 1044 rows, and beyond that the triplet route avoids the array.
    if (extent <= 2 * nnz() + 1024) return Operator(shape_, convert_sparse(storage_, shape_, format));
  }
  return from_triplets(shape_.rows, shape_.cols, triplets(), format);
}

// For dense and dia this scans every slot on each call, while the other layouts answer from their
// length and count an entry even if its stored value is zero.
std::uint64_t Operator::nnz() const {
  return std::visit(
      [&](const auto& s) -> std::uint64_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          return static_cast<std::uint64_t>(std::count_if(s.values.begin(), s.values.end(), entry_is_kept));
        } else if constexpr (std::is_same_v<S, Dia>) {
          return static_cast<std::uint64_t>(std::count_if(s.data.begin(), s.data.end(), entry_is_kept));
        } else {
          return s.values.size();
        }
      },
      storage_);
}

// row and col must be in range, as nothing is checked here. A position that is not stored reads as
// zero.
Complex Operator::value_at(std::uint64_t row, std::uint64_t col) const {
  const Complex zero(0.0, 0.0);
  return std::visit(
      [&](const auto& s) -> Complex {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          return s.values[row * shape_.cols + col];
        } else if constexpr (std::is_same_v<S, Csc> || std::is_same_v<S, Csr>) {
          constexpr bool kByRow = std::is_same_v<S, Csr>;
          const std::vector<std::uint64_t>& ptr = compressed_ptr(s);
          const std::uint64_t major = kByRow ? row : col;
          const std::uint64_t minor = kByRow ? col : row;
          return compressed_indices(s).visit([&](auto indices) {
            const auto first = indices.begin() + static_cast<std::ptrdiff_t>(ptr[major]);
            const auto last = indices.begin() + static_cast<std::ptrdiff_t>(ptr[major + 1]);
            const auto it = std::lower_bound(first, last, minor);
            // The iterator difference is measured from the start of the whole index array, not
            // from the run, because that is how the values are numbered.
            return it != last && *it == minor ? s.values[static_cast<std::size_t>(it - indices.begin())]
                                              : zero;
          });
        } else if constexpr (std::is_same_v<S, Dia>) {
          // The unsigned difference wraps when the column is larger, and the cast restores the
          // sign: row 1, column 3 gives -2.
          const std::int64_t offset = static_cast<std::int64_t>(row - col);
          const auto it = std::lower_bound(s.offsets.begin(), s.offsets.end(), offset);
          if (it == s.offsets.end() || *it != offset) return zero;
          return s.data[static_cast<std::uint64_t>(it - s.offsets.begin()) * shape_.rows + row];
        } else {
          // The first entry at or after (row, col), by bisection.
          std::size_t lo = 0;
          std::size_t hi = s.size();
          while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::uint64_t r = s.rows[mid];
            // Keeps everything before lo strictly ahead of (row, col) and everything from hi on at
            // or after it. For (1,2) in (0,5), (1,0), (1,2), mid = 1 sends lo to 2, mid = 2 sends
            // hi to 2, and entry 2 is the match.
            if (r < row || (r == row && s.cols[mid] < col)) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
          }
          return lo < s.size() && s.rows[lo] == row && s.cols[lo] == col ? s.values[lo] : zero;
        }
      },
      storage_);
}

// For a rectangular operator the result has as many entries as the shorter side. Positions that
// are not stored come back as zero.
std::vector<Complex> Operator::diagonal() const {
  const std::uint64_t n = std::min(shape_.rows, shape_.cols);
  if (!holdable(n, sizeof(Complex)))
    throw TalvoError::dimension_mismatch("operator diagonal of " + std::to_string(n) +
                                         " entries is too large to hold");
  std::vector<Complex> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = value_at(i, i);
  return out;
}

Complex Operator::trace() const {
  if (shape_.rows != shape_.cols) {
    throw TalvoError::dimension_mismatch("operator trace requires a square operator");
  }
  return diagonal_sum().value();
}

// Returns nothing for a rectangular shape and zero for an empty one, which avoids a division by
// zero. The divisor is the row count, so diagonal entries that are not stored still count as
// zeros.
std::optional<Complex> Operator::diagonal_mean() const {
  if (shape_.rows != shape_.cols) return std::nullopt;
  if (shape_.rows == 0) return Complex(0.0, 0.0);
  return diagonal_sum().mean(static_cast<double>(shape_.rows));
}

// Meant for square shapes, which both callers check first: the last branch reads (i, i) for every
// row and would leave the columns of a tall matrix.
WideSum Operator::diagonal_sum() const {
  // The stored diagonal entries, without walking the shape.
  WideSum sum;
  auto add = [&](Complex v) { sum.add(v); };
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dia>) {
          // The main diagonal has offset 0; when it is not among the offsets, the sum stays empty.
          const auto it = std::lower_bound(s.offsets.begin(), s.offsets.end(), std::int64_t{0});
          if (it == s.offsets.end() || *it != 0) return;
          const Complex* d = s.data.data() + static_cast<std::uint64_t>(it - s.offsets.begin()) * shape_.rows;
          for (std::uint64_t i = 0; i < shape_.rows; ++i) add(d[i]);
        } else if constexpr (std::is_same_v<S, MatrixFree>) {
          // One pass over the list costs its length, whereas a lookup per row would cost a
          // bisection for each row of a shape that can be far larger than the list.
          for (std::size_t k = 0; k < s.size(); ++k)
            if (s.rows[k] == s.cols[k]) add(s.values[k]);
        } else {
          // The loop over rows is in proportion here, since these layouts already hold a pointer
          // array or values at least as long as the row count.
          for (std::uint64_t i = 0; i < shape_.rows; ++i) add(value_at(i, i));
        }
      },
      storage_);
  return sum;
}

// fmax ignores a NaN operand, so NaN is tracked in a flag of its own and returned at the end. An
// operator with no entries gives 0.
double Operator::largest_entry() const {
  double largest = 0.0;
  bool nan = false;
  auto visit_complex = [&](std::span<const Complex> values) {
    for (const Complex& z : values) {
      // hypot avoids overflow in the squares: for 3e200 + 4e200i it gives 5e200, where squaring
      // the parts first would give infinity.
      const double m = std::hypot(z.real(), z.imag());
      nan = nan || std::isnan(m);
      largest = std::fmax(largest, m);
    }
  };
  auto visit_values = [&](const ValueArray& values) {
    if (values.is_real()) {
      for (const double x : values.real_values()) {
        nan = nan || std::isnan(x);
        largest = std::fmax(largest, std::fabs(x));
      }
    } else {
      visit_complex(values.complex_values());
    }
  };
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          visit_complex(s.values);
        } else if constexpr (std::is_same_v<S, Dia>) {
          visit_complex(s.data);
        } else {
          visit_values(s.values);
        }
      },
      storage_);
  return nan ? std::numeric_limits<double>::quiet_NaN() : largest;
}

// The largest entry is found once and passed to every pair test as the scale. A NaN anywhere in
// that result settles the answer as false before any pair is compared.
bool Operator::is_hermitian(double tolerance) const {
  if (shape_.rows != shape_.cols) return false;
  const double scale = largest_entry();
  if (std::isnan(scale)) return false;
  // The mirror entry comes from value_at and reads as zero when it is not stored. An entry present
  // on one side only is therefore still compared, when the walk reaches the side that holds it.
  auto passes = [&](std::uint64_t r, std::uint64_t c, Complex v) {
    return hermitian_pair_within_at(v, value_at(c, r), tolerance, scale);
  };
  const std::uint64_t n = shape_.rows;
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Dense>) {
          for (std::size_t p = 0; p < s.values.size(); ++p) {
            if (!passes(p / n, p % n, s.values[p])) return false;
          }
        } else if constexpr (std::is_same_v<S, Csc>) {
          for (std::uint64_t j = 0; j < n; ++j) {
            for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
              if (!passes(s.row_indices[p], j, s.values[p])) return false;
            }
          }
        } else if constexpr (std::is_same_v<S, Csr>) {
          for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) {
              if (!passes(i, s.col_indices[p], s.values[p])) return false;
            }
          }
        } else if constexpr (std::is_same_v<S, Dia>) {
          for (std::size_t k = 0; k < s.offsets.size(); ++k) {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            diagonal_rows(s.offsets[k], n, n, first, last);
            const Complex* d = s.data.data() + k * n;
            for (std::uint64_t i = first; i < last; ++i) {
              // A stored diagonal can contain zeros inside the matrix, and these are skipped. If
              // the mirror of such a slot holds a kept value, the pair is tested from that side.
              if (entry_is_kept(d[i]) && !passes(i, i - static_cast<std::uint64_t>(s.offsets[k]), d[i])) {
                return false;
              }
            }
          }
        } else {
          for (std::size_t k = 0; k < s.size(); ++k) {
            if (!passes(s.rows[k], s.cols[k], s.values[k])) return false;
          }
        }
        return true;
      },
      storage_);
}

// ---------------------------------------------------------------------------
// Application: dispatch to the kernels of the storage format

void Operator::apply(std::span<const Complex> x, std::span<Complex> y) const {
  // The kernels receive bare pointers, so the lengths have to be settled here.
  if (x.size() != shape_.cols || y.size() != shape_.rows) {
    throw TalvoError::dimension_mismatch(length_text(shape_, "", x.size(), y.size()));
  }
  const double* xd = as_doubles(x.data());
  double* yd = as_doubles(y.data());
  std::visit(
      [&](const auto& s) {
        // The first template argument is the number of doubles per vector element, 2 for complex
        // vectors and 1 in apply_real; the second says whether the matrix values are complex.
        if (is_real_) {
          format_kernels::multiply<2, false>(s, shape_, xd, yd);
        } else {
          format_kernels::multiply<2, true>(s, shape_, xd, yd);
        }
      },
      storage_);
}

void Operator::apply_real(std::span<const double> x, std::span<double> y) const {
  if (x.size() != shape_.cols || y.size() != shape_.rows) {
    throw TalvoError::dimension_mismatch(length_text(shape_, "real ", x.size(), y.size()));
  }
  // A complex entry times a real x would need an imaginary part that y has no room for, so such
  // operators are refused.
  if (!is_real_) {
    throw TalvoError::unsupported_backend("real action requires an operator with real-valued storage");
  }
  std::visit([&](const auto& s) { format_kernels::multiply<1, false>(s, shape_, x.data(), y.data()); },
             storage_);
}

// x and y must not overlap, because y is cleared before x is read. Rectangular operators are
// passed on to the base class.
bool Operator::apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                             Complex rest) const {
  if (shape_.rows != shape_.cols) return LinearOperator::apply_shifted(sigma, x, y, rest);
  if (x.size() != shape_.cols || y.size() != shape_.rows) {
    throw TalvoError::dimension_mismatch(length_text(shape_, "", x.size(), y.size()));
  }
  const std::uint64_t n = shape_.rows;
  // Off-diagonal terms are gathered first, row by row; the diagonal entry,
  // less sigma, joins last, so that a large diagonal never meets x alone.
  std::vector<Complex> diagonal(n, Complex(0.0, 0.0));
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  const auto add = [&](std::uint64_t r, std::uint64_t c, Complex v) {
    if (r == c) {
      // Assignment is enough because the walk reaches a position once; a diagonal entry that is
      // not stored keeps its zero and still has the shift applied below.
      diagonal[r] = v;
      return;
    }
    y[r] += plain_product(v, x[c]);
  };
  for_each_position(storage_, shape_, add);
  for (std::uint64_t i = 0; i < n; ++i) {
    // sigma and rest are taken off one after the other to keep small parts. With a diagonal of
    // 1e16 + 2, sigma = 1e16 and rest = 0.5 this gives 2 - 0.5 = 1.5, whereas sigma + rest would
    // round back to 1e16 and give 2.
    y[i] += plain_product((diagonal[i] - sigma) - rest, x[i]);
  }
  return true;
}

// Adds c times the off-diagonal product to y and c times the diagonal to its own array, clearing
// neither. Several operators can thus be accumulated into the same pair, which the caller has to
// initialise and finally combine with x.
void Operator::add_apart_from_diagonal(Complex c, std::span<const Complex> x, std::span<Complex> y,
                                       std::span<Complex> diagonal) const {
  if (shape_.rows != shape_.cols || x.size() != shape_.cols || y.size() != shape_.rows ||
      diagonal.size() != shape_.rows) {
    throw TalvoError::dimension_mismatch(length_text(shape_, "", x.size(), y.size()));
  }
  // With a factor of exactly one, the stored value is used as it is, with no multiplication.
  const bool unit = c == Complex(1.0, 0.0);
  for_each_position(storage_, shape_, [&](std::uint64_t r, std::uint64_t col, Complex v) {
    const Complex scaled = unit ? v : plain_product(c, v);
    if (r == col) {
      diagonal[r] += scaled;
      return;
    }
    y[r] += plain_product(scaled, x[col]);
  });
}

template <bool Conjugate>
void Operator::apply_transposed(std::span<const Complex> x, std::span<Complex> y) const {
  // The lengths are checked before y is cleared, as the fill writes 2 * cols doubles. Clearing y
  // first also means that x and y must not overlap.
  check_transpose_lengths(x.size(), y.size());
  double* yd = as_doubles(y.data());
  const std::uint64_t cols = shape_.cols;
  std::fill(yd, yd + 2 * cols, 0.0);
  std::visit(
      [&](const auto& s) {
        format_kernels::multiply_transposed<Conjugate>(s, shape_, as_doubles(x.data()), yd);
      },
      storage_);
  // Relies on the adjoint product being the conjugate of the transpose applied to conjugated x.
  // The kernel leaves sums that still need conjugating, and flipping each imaginary part here,
  // once per output, completes them.
  if constexpr (Conjugate)
    for (std::uint64_t c = 0; c < cols; ++c) yd[2 * c + 1] = -yd[2 * c + 1];
}

void Operator::apply_transpose(std::span<const Complex> x, std::span<Complex> y) const {
  apply_transposed<false>(x, y);
}

void Operator::apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const {
  apply_transposed<true>(x, y);
}

std::unique_ptr<ShiftedLinearSolver> Operator::shifted_solver(double sigma) const {
  if (!std::isfinite(sigma) || shape_.rows != shape_.cols) {
    throw TalvoError::invalid_options("shifted factorization requires a square operator and finite shift");
  }
  if (const Csc* csc = std::get_if<Csc>(&storage_)) {
    // Real values ask for a real factorisation, which uses only real parts.
    if (csc->values.is_real()) {
      return factor_shifted_csc_real(shape_.rows, csc->col_ptr, csc->row_indices.to_wide(),
                                     csc->values.real_values(), sigma);
    }
    return factor_shifted_csc(shape_.rows, csc->col_ptr, csc->row_indices.to_wide(),
                              csc->values.complex_values(), sigma, is_real_);
  }
  // Only csc storage can be factored here. Callers must be ready for a null solver with any other
  // layout, or convert the operator first.
  return nullptr;
}

}  // namespace talvo
