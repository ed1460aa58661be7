#include "operator/operator_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>

#include "core/allocation_failure.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/hermitian.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/parallel.hpp"
#include "core/thresholds.hpp"

namespace talvo {
namespace {

// Large arrays of a build are written once from start to end; asking for
// huge pages for them saves most of the page faults of that first touch.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Room for n elements with huge pages advised before anything is written:
// the elements held so far move into a fresh, advised array.
template <typename T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> fresh;
  fresh.reserve(n);
  advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(T));
  fresh.insert(fresh.end(), v.begin(), v.end());
  v.swap(fresh);
}

// Gives back the room a grown array holds beyond its elements, once that
// room is more than a sixteenth of them and a megabyte (64 KiB under an
// address-space limit, which counts room never written): a chunk that grew
// by doubling past its estimate, or was reserved from a sample, keeps more
// than its entries, and the operator it becomes is held as long as its
// model. fitted_in_place: whether fit_large leaves the array as it is.
template <typename T>
bool fitted_in_place(const std::vector<T>& v) {
  const std::size_t spare = v.capacity() - v.size();
  const std::size_t floor = address_space_limited() ? std::size_t{1} << 16 : std::size_t{1} << 20;
  return spare * sizeof(T) <= floor || spare <= v.size() / 16;
}

template <typename T>
void fit_large(std::vector<T>& v) {
  if (fitted_in_place(v)) return;
  std::vector<T> fitted;
  fitted.reserve(v.size());
  advise_huge_pages(fitted.data(), fitted.capacity() * sizeof(T));
  fitted.insert(fitted.end(), v.begin(), v.end());
  v.swap(fitted);
}

// Memory that a build cannot have: UnsupportedBackend "operator of shape
// (rows, cols) is too large to hold: its build needs {bytes} more bytes, more
// than the {available} bytes this process may still allocate; ...".
[[noreturn]] void refuse_shape(std::uint64_t rows, std::uint64_t cols, std::uint64_t count,
                               std::uint64_t element_size) {
  const std::string needed = count == std::numeric_limits<std::uint64_t>::max()
                                 ? std::string("more than 18446744073709551615")
                                 : format_u128(static_cast<unsigned __int128>(count) * element_size);
  throw TalvoError::unsupported_backend(
      "operator of shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
      ") is too large to hold: its build needs " + needed + " more bytes, more than the " +
      std::to_string(available_memory_bytes()) +
      " bytes this process may still allocate; a particle or symmetry sector of the basis makes the operator "
      "smaller, and a \"matrix_free\" solve of a model stores none (at some 20 to 40 times the time a product "
      "takes on a stored operator)");
}

[[noreturn]] void refuse_band() {
  throw TalvoError::unsupported_backend("the requested operator is not usefully diagonal-banded");
}

// Stable sort of a short run by row.
template <typename Entry>
void insertion_sort(Entry* first, Entry* last) {
  for (auto* p = first + 1; p < last; ++p) {
    if (!(p->row < p[-1].row)) continue;
    const Entry moving = *p;
    auto* q = p;
    do {
      *q = q[-1];
      --q;
    } while (q > first && moving.row < q[-1].row);
    *q = moving;
  }
}

// Stable bottom-up merge sort by row through a scratch array.
template <typename Entry>
void merge_sort(std::vector<Entry>& a, std::vector<Entry>& scratch) {
  const std::size_t n = a.size();
  constexpr std::size_t kRun = 16;
  for (std::size_t s = 0; s < n; s += kRun) insertion_sort(a.data() + s, a.data() + std::min(n, s + kRun));
  if (scratch.size() < n) scratch.resize(n);
  Entry* from = a.data();
  Entry* to = scratch.data();
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) to[k++] = from[j].row < from[i].row ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != a.data()) std::copy(from, from + n, a.data());
}

// Returns the allocator's free memory to the system.
void release_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Room for `n` entries in the chunk's arrays, in its form.
void reserve_chunk_entries(build_detail::ColumnChunk& chunk, std::size_t n) {
  if (chunk.narrow) {
    reserve_large(chunk.narrow_rows, n);
  } else {
    reserve_large(chunk.rows, n);
  }
  if (chunk.complex) {
    reserve_large(chunk.values, n);
  } else {
    reserve_large(chunk.real_values, n);
  }
}

// Moves a chunk's values from doubles to complex numbers.
void make_complex(build_detail::ColumnChunk& chunk) {
  std::vector<Complex> values;
  reserve_large(values, std::max(chunk.real_values.capacity(), chunk.real_values.size() + 1));
  for (double v : chunk.real_values) values.emplace_back(v, 0.0);
  chunk.values = std::move(values);
  chunk.real_values = {};
  chunk.complex = true;
}

}  // namespace

namespace build_detail {

template <typename Entry>
std::size_t order_column(std::vector<Entry>& buffer, std::vector<Entry>& scratch,
                         std::uint64_t (&keys)[kKeyedEntries]) {
  const std::size_t n = buffer.size();
  std::uint64_t rows = 0;
  bool sorted = true;
  for (std::size_t k = 0; k < n; ++k) {
    rows |= buffer[k].row;
    sorted = sorted && (k == 0 || buffer[k - 1].row <= buffer[k].row);
  }
  if (sorted) return 0;
  if (n <= kKeyedEntries && rows >> 59 == 0) {
    // Sorting 8-byte keys moves far less than sorting the entries.
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t moving = buffer[k].row << 5 | k;
      std::size_t q = k;
      for (; q > 0 && moving < keys[q - 1]; --q) keys[q] = keys[q - 1];
      keys[q] = moving;
    }
    return n;
  }
  if (n > 32) {
    merge_sort(buffer, scratch);
  } else {
    insertion_sort(buffer.data(), buffer.data() + n);
  }
  return 0;
}

template std::size_t order_column(std::vector<ColumnEntry>&, std::vector<ColumnEntry>&,
                                  std::uint64_t (&)[kKeyedEntries]);
template std::size_t order_column(std::vector<PlainEntry>&, std::vector<PlainEntry>&,
                                  std::uint64_t (&)[kKeyedEntries]);

namespace {

// Appends the sums of a column of n walked entries to the chunk:
// visit_sums(visit) visits them as visit_column_sums does.
template <typename VisitSums>
void append_column(std::size_t n, ColumnChunk& chunk, VisitSums&& visit_sums) {
  // Grow by doubling, with the huge-page advice kept for the new arrays;
  // by a quarter under an address-space limit, which counts the room never
  // written that the chunk keeps until it is joined.
  const std::size_t held = chunk.size();
  const std::size_t capacity = chunk.narrow ? chunk.narrow_rows.capacity() : chunk.rows.capacity();
  if (capacity - held < n) {
    const std::size_t grown = address_space_limited() ? capacity + capacity / 4 : 2 * capacity;
    reserve_chunk_entries(chunk, std::max(grown, held + n));
  }
  std::uint64_t stored = 0;
  visit_sums([&](std::uint64_t row, Complex sum, double size) {
    chunk.summed = std::max(chunk.summed, size);
    if (chunk.narrow) {
      chunk.narrow_rows.push_back(static_cast<std::uint32_t>(row));
    } else {
      chunk.rows.push_back(row);
    }
    if (!chunk.complex && sum.imag() != 0.0) make_complex(chunk);
    if (chunk.complex) {
      chunk.values.push_back(sum);
    } else {
      chunk.real_values.push_back(sum.real());
    }
    ++stored;
  });
  chunk.counts.push_back(stored);
}

}  // namespace

void flush_column(std::vector<ColumnEntry>& buffer, std::vector<ColumnEntry>& scratch, ColumnChunk& chunk,
                  const RowQueries& queries) {
  append_column(buffer.size(), chunk, [&](auto&& visit) { visit_column_sums(buffer, scratch, visit, queries); });
}

void flush_column(std::vector<PlainEntry>& buffer, std::vector<PlainEntry>& scratch, ColumnChunk& chunk) {
  append_column(buffer.size(), chunk, [&](auto&& visit) { visit_column_sums(buffer, scratch, visit); });
}

void check_build_shape(std::uint64_t rows, std::uint64_t cols, MatrixFormat format) {
  // Every build keeps a count per column; all formats but csc pass through
  // a row-compressed form.
  if (cols == UINT64_MAX || !holdable(cols + 1, sizeof(std::uint64_t)))
    refuse_shape(rows, cols, saturating_add(cols, 1), sizeof(std::uint64_t));
  if (format != MatrixFormat::Csc && (rows == UINT64_MAX || !holdable(rows + 1, sizeof(std::uint64_t)))) {
    refuse_shape(rows, cols, saturating_add(rows, 1), sizeof(std::uint64_t));
  }
  if (format == MatrixFormat::Dense) checked_dense_count(rows, cols);
}

void reserve_chunk(ColumnChunk& chunk, std::uint64_t entries, std::uint64_t columns_sampled,
                   std::uint64_t columns_total) {
  if (columns_sampled == 0) return;
  const long double rate = static_cast<long double>(entries) / columns_sampled;
  const long double estimate = rate * columns_total * 1.0625L + 64;
  if (!(estimate < 1e18L)) return;
  const auto room = static_cast<std::uint64_t>(estimate);
  if (!holdable(room, sizeof(std::uint64_t) + sizeof(Complex))) return;
  reserve_chunk_entries(chunk, room);
}

std::size_t build_threads(std::size_t requested, std::uint64_t cols) noexcept {
  // One per usable CPU by default, and none beyond the calling thread on an
  // engine worker.
  const std::size_t threads = parallel_workers(requested);
  // Small builds are not worth the threads.
  constexpr std::uint64_t kColumnsPerWorker = 4096;
  const std::uint64_t useful = std::max<std::uint64_t>(1, cols / kColumnsPerWorker);
  return static_cast<std::size_t>(std::min<std::uint64_t>(threads, useful));
}

std::vector<ColumnChunk> run_column_chunks(
    std::uint64_t cols, std::size_t threads,
    const std::function<void(std::uint64_t, std::uint64_t, ColumnChunk&)>& columns) {
  const std::size_t workers = build_threads(threads, cols);
  std::vector<ColumnChunk> chunks;
  if (workers <= 1) {
    chunks.resize(1);
    columns(0, cols, chunks[0]);
    return chunks;
  }
  // More chunks than workers, taken in turn; a chunk's columns are built the
  // same way whichever worker takes it, so the result does not depend on the
  // worker count. Chunks past a failed one are skipped.
  const std::uint64_t count = std::min<std::uint64_t>(cols, 8 * static_cast<std::uint64_t>(workers));
  chunks.resize(count);
  std::vector<std::exception_ptr> errors(count);
  // A chunk's failed allocation, recorded on the worker that ran it, is
  // handed to this thread with its error, so that the refusal states it.
  std::vector<std::optional<FailedAllocation>> failed_allocations(count);
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> first_failed{count};
  auto work = [&]() noexcept {
    const WorkerThreadMark mark;
    while (true) {
      const std::uint64_t c = next.fetch_add(1);
      if (c >= count || c > first_failed.load()) return;
      const std::uint64_t begin = cols / count * c + std::min(c, cols % count);
      const std::uint64_t end = begin + cols / count + (c < cols % count ? 1 : 0);
      try {
        columns(begin, end, chunks[c]);
      } catch (...) {
        errors[c] = std::current_exception();
        failed_allocations[c] = last_failed_allocation();
        chunks[c] = ColumnChunk{};
        std::uint64_t seen = first_failed.load();
        while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {}
      }
    }
  };
  run_parts(workers, [&](std::size_t) { work(); });
  for (std::uint64_t c = 0; c < count; ++c) {
    if (!errors[c]) continue;
    if (failed_allocations[c]) record_failed_allocation(*failed_allocations[c]);
    std::rethrow_exception(errors[c]);
  }
  return chunks;
}

// Compressed arrays before they are handed to the storage: indices of type
// Index (32 or 64 bits), values of type Value (double or Complex).
template <typename Index, typename Value>
struct RawCompressed {
  std::vector<std::uint64_t> ptr;  // per column (or row), n + 1 offsets
  std::vector<Index> idx;          // rows (or columns), ascending within each
  std::vector<Value> values;
};

Complex conjugate(Complex v) { return std::conj(v); }
double conjugate(double v) { return v; }

// The operator scale of the Hermiticity test: the largest stored modulus.
template <typename Index, typename Value>
double compressed_scale(const RawCompressed<Index, Value>& m) {
  double scale = 0.0;
  for (const Value& v : m.values) scale = hermitian_scale(scale, Complex(v));
  return scale;
}

// The test of one stored entry against its mirror (0 when absent): within
// the tolerance of the largest entry; or, for a pair of stored entries, of
// `summed`, the largest size whose rounding an entry carries (the rounded
// parts summed into it, see build_detail::settle_row). The second
// passes a Hermitian sum whose contributions cancel far below their own
// size (a sector's element of a sum symmetrised over the group, say): both
// mirrors then carry the rounding of those contributions, not of the
// entries that remain. Such a pair is listed in `evened` (positions of the
// entry and its mirror) to be made exactly conjugate.
template <typename Value>
bool pair_passes(Value v, Value mirror, bool stored, double tolerance, double scale, double summed,
                 bool& evened) {
  evened = false;
  if (hermitian_pair_within_at(Complex(v), Complex(mirror), tolerance, scale)) return true;
  evened =
      stored && summed > scale && hermitian_pair_within_at(Complex(v), Complex(mirror), tolerance, summed);
  return evened;
}

// Makes each listed pair exactly conjugate: both become their mean.
template <typename Index, typename Value>
void even_pairs(RawCompressed<Index, Value>& m,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  for (const auto& [p, q] : pairs) {
    const Value mean = m.values[p] / 2.0 + conjugate(m.values[q]) / 2.0;  // no overflow near the double range
    m.values[p] = mean;
    m.values[q] = conjugate(mean);
  }
}

// Whether the square compressed matrix equals its conjugate transpose within
// the tolerance relative to its scale (pair_passes), and whether it does
// exactly (`exact`); pairs that pass only at the scale of what was summed are
// made exactly conjugate. Columns are walked in order; each column keeps a
// cursor that only moves forward, so finding every mirror costs O(nnz).
template <typename Index, typename Value>
bool cursor_is_hermitian(RawCompressed<Index, Value>& m, std::uint64_t n, double tolerance, double summed,
                         bool& exact) {
  exact = true;
  const double scale = compressed_scale(m);
  std::vector<std::uint64_t> cursor(m.ptr.begin(), m.ptr.end() - 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> evened;
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t p = m.ptr[a]; p < m.ptr[a + 1]; ++p) {
      const std::uint64_t b = m.idx[p];
      std::uint64_t& c = cursor[b];
      const std::uint64_t end = m.ptr[b + 1];
      while (c < end && m.idx[c] < a) ++c;
      const bool stored = c < end && m.idx[c] == a;
      const Value mirror = stored ? m.values[c] : Value(0.0);
      if (m.values[p] != conjugate(mirror)) {
        exact = false;
        bool even = false;
        if (!pair_passes(m.values[p], mirror, stored, tolerance, scale, summed, even)) return false;
        if (even) evened.emplace_back(p, c);
      }
    }
  }
  even_pairs(m, evened);
  return true;
}

// The same test with each mirror found by a binary search in its column,
// so that ranges of columns can be tested apart: on `workers` threads
// (parallel_workers of them), with the same answers.
template <typename Index, typename Value>
bool searched_is_hermitian(RawCompressed<Index, Value>& m, std::uint64_t n, double tolerance, double summed,
                           bool& exact, std::size_t workers) {
  const std::size_t parts =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, n / 4096)));
  const double scale = compressed_scale(m);
  std::vector<char> part_exact(parts, 1);
  std::vector<char> part_within(parts, 1);
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> part_evened(parts);
  const auto part = [&](std::size_t k) {
    const std::uint64_t first = n / parts * k + std::min<std::uint64_t>(k, n % parts);
    const std::uint64_t last = first + n / parts + (k < n % parts ? 1 : 0);
    for (std::uint64_t a = first; a < last; ++a) {
      for (std::uint64_t p = m.ptr[a]; p < m.ptr[a + 1]; ++p) {
        const std::uint64_t b = m.idx[p];
        const Index* begin = m.idx.data() + m.ptr[b];
        const Index* end = m.idx.data() + m.ptr[b + 1];
        const Index* at = std::lower_bound(begin, end, static_cast<Index>(a));
        const bool stored = at < end && *at == a;
        const std::uint64_t q = static_cast<std::uint64_t>(at - m.idx.data());
        const Value mirror = stored ? m.values[q] : Value(0.0);
        if (m.values[p] != conjugate(mirror)) {
          part_exact[k] = 0;
          bool even = false;
          if (!pair_passes(m.values[p], mirror, stored, tolerance, scale, summed, even)) {
            part_within[k] = 0;
            return;
          }
          if (even) part_evened[k].emplace_back(p, q);
        }
      }
    }
  };
  if (parts == 1) {
    part(0);
  } else {
    run_parts(parts, part);
  }
  exact = true;
  for (std::size_t k = 0; k < parts; ++k) {
    if (!part_within[k]) return false;
    exact = exact && part_exact[k];
  }
  for (const auto& evened : part_evened) even_pairs(m, evened);
  return true;
}

// A chunk's rows and values in the joined form.
template <typename Index>
const std::vector<Index>& chunk_rows(const ColumnChunk& chunk) {
  if constexpr (std::is_same_v<Index, std::uint32_t>) {
    return chunk.narrow_rows;
  } else {
    return chunk.rows;
  }
}
template <typename Value>
std::vector<Value> take_chunk_values(ColumnChunk& chunk) {
  if constexpr (std::is_same_v<Value, double>) {
    return std::move(chunk.real_values);
  } else {
    if (!chunk.complex) make_complex(chunk);
    return std::move(chunk.values);
  }
}

// Joins the chunks into compressed columns, freeing them as they are copied,
// so that the joined arrays and the chunks not yet copied are all that is
// held at once.
template <typename Index, typename Value>
RawCompressed<Index, Value> join_columns(std::uint64_t cols, std::uint64_t total,
                                         std::vector<ColumnChunk>& chunks) {
  RawCompressed<Index, Value> csc;
  reserve_large(csc.ptr, cols + 1);
  csc.ptr.assign(cols + 1, 0);
  for (const ColumnChunk& chunk : chunks) {
    for (std::size_t c = 0; c < chunk.counts.size(); ++c) csc.ptr[chunk.first + c + 1] = chunk.counts[c];
  }
  for (std::uint64_t j = 0; j < cols; ++j) csc.ptr[j + 1] += csc.ptr[j];
  if (chunks.size() == 1) {
    if constexpr (std::is_same_v<Index, std::uint32_t>) {
      csc.idx = std::move(chunks[0].narrow_rows);
    } else {
      csc.idx = std::move(chunks[0].rows);
    }
    csc.values = take_chunk_values<Value>(chunks[0]);
    chunks[0] = ColumnChunk{};
    fit_large(csc.idx);
    fit_large(csc.values);
  } else {
    reserve_large(csc.idx, total);
    reserve_large(csc.values, total);
    for (ColumnChunk& chunk : chunks) {
      const std::vector<Index>& rows = chunk_rows<Index>(chunk);
      csc.idx.insert(csc.idx.end(), rows.begin(), rows.end());
      const std::vector<Value> values = take_chunk_values<Value>(chunk);
      csc.values.insert(csc.values.end(), values.begin(), values.end());
      chunk = ColumnChunk{};
      // Chunks that worker threads allocated live in their threads' heaps,
      // which keep freed memory; hand it back now, so that the joined
      // arrays take the place of the chunks instead of adding to them.
      release_free_memory();
    }
  }
  return csc;
}

// The rows of a compressed-column matrix by a counting transpose; the column
// indices come out ascending within each row. Frees the columns.
template <typename Index, typename Value>
RawCompressed<Index, Value> transpose_columns(std::uint64_t rows, RawCompressed<Index, Value> csc) {
  const std::uint64_t total = csc.idx.size();
  RawCompressed<Index, Value> csr;
  reserve_large(csr.ptr, rows + 1);
  csr.ptr.assign(rows + 1, 0);
  for (std::uint64_t r : csc.idx) ++csr.ptr[r + 1];
  for (std::uint64_t i = 0; i < rows; ++i) csr.ptr[i + 1] += csr.ptr[i];
  reserve_large(csr.idx, total);
  reserve_large(csr.values, total);
  csr.idx.resize(total);
  csr.values.resize(total);
  const std::uint64_t cols = csc.ptr.size() - 1;
  for (std::uint64_t j = 0; j < cols; ++j) {
    for (std::uint64_t p = csc.ptr[j]; p < csc.ptr[j + 1]; ++p) {
      const std::uint64_t at = csr.ptr[csc.idx[p]]++;
      csr.idx[at] = static_cast<Index>(j);
      csr.values[at] = csc.values[p];
    }
  }
  // ptr[i] now holds the end of row i: shift it back to the starts.
  for (std::uint64_t i = rows; i > 0; --i) csr.ptr[i] = csr.ptr[i - 1];
  csr.ptr[0] = 0;
  return csr;
}

template <typename Index, typename Value>
Operator assemble_compressed(std::uint64_t rows, std::uint64_t cols, std::uint64_t total,
                             std::vector<ColumnChunk>& chunks, MatrixFormat format, bool hermiticity,
                             std::size_t threads) {
  const bool square = rows == cols;
  double summed = 0.0;
  for (const ColumnChunk& chunk : chunks) summed = std::max(summed, chunk.summed);
  RawCompressed<Index, Value> csc = join_columns<Index, Value>(cols, total, chunks);
  bool exact = false;
  const std::size_t workers = build_threads(threads, cols);
  const bool hermitian =
      hermiticity && square &&
      (workers > 1 ? searched_is_hermitian(csc, cols, kHermitianTolerance, summed, exact, workers)
                   : cursor_is_hermitian(csc, cols, kHermitianTolerance, summed, exact));
  if (format == MatrixFormat::Csc) {
    if (hermiticity && !hermitian) throw TalvoError::not_hermitian();
    return Operator::from_storage(
        rows, cols,
        Storage(Csc{std::move(csc.ptr), IndexArray(std::move(csc.idx)), ValueArray(std::move(csc.values))}));
  }

  // Every other format starts from the rows. An exactly Hermitian matrix's
  // rows are its conjugated columns (the columns themselves when real);
  // otherwise a counting transpose gives them.
  RawCompressed<Index, Value> csr;
  if (hermitian && exact) {
    csr = std::move(csc);
    if constexpr (std::is_same_v<Value, Complex>) {
      for (Complex& v : csr.values) v = std::conj(v);
    }
  } else {
    csr = transpose_columns(rows, std::move(csc));
  }

  if (format == MatrixFormat::Dia && total > 0) {
    // Offsets row - col, shifted by cols - 1 to index [0, rows + cols - 1).
    Dia dia;
    const std::uint64_t span = rows + cols - 1;
    std::vector<std::uint64_t> slot(span, 0);
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t p = csr.ptr[i]; p < csr.ptr[i + 1]; ++p) slot[i + (cols - 1) - csr.idx[p]] = 1;
    }
    std::uint64_t distinct = 0;
    for (std::uint64_t s = 0; s < span; ++s) {
      if (slot[s]) {
        slot[s] = distinct++;
        dia.offsets.push_back(static_cast<std::int64_t>(s) - static_cast<std::int64_t>(cols - 1));
      }
    }
    const std::uint64_t m = std::min(rows, cols);
    const std::uint64_t limit = m > 0 ? 2 * m : 1;
    std::uint64_t slots = 0;
    // Too many diagonals is the operator's own; diagonals past the memory
    // left are memory.
    if (distinct > limit) refuse_band();
    if (!holdable_product(distinct, rows, sizeof(Complex), slots))
      refuse_shape(rows, cols, saturating_mul(distinct, rows), sizeof(Complex));
    if (hermiticity && !hermitian) throw TalvoError::not_hermitian();
    dia.data.assign(slots, Complex(0.0, 0.0));
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t p = csr.ptr[i]; p < csr.ptr[i + 1]; ++p) {
        dia.data[slot[i + (cols - 1) - csr.idx[p]] * rows + i] = csr.values[p];
      }
    }
    return Operator::from_storage(rows, cols, Storage(std::move(dia)));
  }

  if (hermiticity && !hermitian) throw TalvoError::not_hermitian();
  switch (format) {
    case MatrixFormat::Dense: {
      std::vector<Complex> values(checked_dense_count(rows, cols), Complex(0.0, 0.0));
      for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t p = csr.ptr[i]; p < csr.ptr[i + 1]; ++p)
          values[i * cols + csr.idx[p]] = csr.values[p];
      }
      return Operator::from_dense(rows, cols, std::move(values));
    }
    case MatrixFormat::MatrixFree: {
      std::vector<Index> row_of(total);
      for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t p = csr.ptr[i]; p < csr.ptr[i + 1]; ++p) row_of[p] = static_cast<Index>(i);
      }
      csr.ptr = {};
      return Operator::from_storage(
          rows, cols,
          Storage(MatrixFree{IndexArray(std::move(row_of)), IndexArray(std::move(csr.idx)),
                             ValueArray(std::move(csr.values))}));
    }
    case MatrixFormat::Dia:  // no entries
      return Operator::from_storage(rows, cols, Storage(Dia{}));
    case MatrixFormat::Csr:
    case MatrixFormat::Csc:
      break;
  }
  return Operator::from_storage(
      rows, cols,
      Storage(Csr{std::move(csr.ptr), IndexArray(std::move(csr.idx)), ValueArray(std::move(csr.values))}));
}

Operator assemble(std::uint64_t rows, std::uint64_t cols, std::vector<ColumnChunk> chunks,
                  MatrixFormat format, bool hermiticity, std::size_t threads) {
  std::uint64_t total = 0;
  bool narrow = true;
  bool complex = false;
  for (const ColumnChunk& chunk : chunks) {
    total += chunk.size();
    narrow = narrow && chunk.narrow;
    complex = complex || chunk.complex;
  }
  // The joined arrays, beside the chunks they are joined from; a lone
  // chunk becomes them, copied only where it is fitted to its entries.
  const std::uint64_t entry =
      (narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t)) + (complex ? sizeof(Complex) : sizeof(double));
  const bool in_place =
      chunks.size() == 1 &&
      (narrow ? fitted_in_place(chunks[0].narrow_rows) : fitted_in_place(chunks[0].rows)) &&
      (complex ? fitted_in_place(chunks[0].values) : fitted_in_place(chunks[0].real_values));
  if (!in_place && !holdable(total, entry)) refuse_shape(rows, cols, total, entry);
  // Chunks of one build share their index width (the empty chunk of a
  // failed part is never assembled).
  if (narrow) {
    return complex ? assemble_compressed<std::uint32_t, Complex>(rows, cols, total, chunks, format,
                                                                 hermiticity, threads)
                   : assemble_compressed<std::uint32_t, double>(rows, cols, total, chunks, format,
                                                                hermiticity, threads);
  }
  for (ColumnChunk& chunk : chunks) {
    if (chunk.narrow) {
      chunk.rows.assign(chunk.narrow_rows.begin(), chunk.narrow_rows.end());
      chunk.narrow_rows = {};
      chunk.narrow = false;
    }
  }
  return complex ? assemble_compressed<std::uint64_t, Complex>(rows, cols, total, chunks, format, hermiticity,
                                                               threads)
                 : assemble_compressed<std::uint64_t, double>(rows, cols, total, chunks, format, hermiticity,
                                                              threads);
}

std::optional<UnmatchedEntry> first_unmatched_entry(const Operator& csc) {
  const Csc* m = std::get_if<Csc>(&csc.storage());
  if (m == nullptr) return std::nullopt;
  double scale = 0.0;
  for (std::size_t p = 0; p < m->values.size(); ++p) scale = hermitian_scale(scale, m->values[p]);
  const std::uint64_t n = csc.cols();
  for (std::uint64_t col = 0; col < n; ++col) {
    for (std::uint64_t p = m->col_ptr[col]; p < m->col_ptr[col + 1]; ++p) {
      const std::uint64_t row = m->row_indices[p];
      // The mirror entry (col, row), rows being ascending within a column.
      Complex mirror(0.0, 0.0);
      std::uint64_t lo = m->col_ptr[row], hi = m->col_ptr[row + 1];
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (m->row_indices[mid] < col) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo < m->col_ptr[row + 1] && m->row_indices[lo] == col) mirror = m->values[lo];
      if (hermitian_pair_breaks_at(m->values[p], mirror, kHermitianTolerance, scale))
        return UnmatchedEntry{row, col, scale};
    }
  }
  return std::nullopt;
}

Complex conjugating_coefficient(Complex value, Complex coefficient, Complex other,
                                Complex other_coefficient) {
  const Complex needed = other_coefficient * std::conj(value) / other;
  const Complex conjugate = std::conj(coefficient);
  // Rounding of the quotient aside, the written conjugate's coefficient.
  if (std::abs(needed - conjugate) <= 1e-12 * std::abs(conjugate)) return conjugate;
  return needed;
}

std::optional<Complex> element_coefficient(Complex wanted, Complex value, Complex coefficient) {
  if (value == Complex(0.0, 0.0)) return std::nullopt;
  // A share that is its coefficient (an element of 1) needs no quotient.
  if (value == coefficient) return wanted;
  return coefficient * wanted / value;
}

namespace {

// A coefficient as a request writes it: [re, im] (a zero part as 0, whatever
// its sign).
std::string coefficient_text(Complex c) {
  std::string text("[");
  text += format_shortest(c.real() + 0.0);
  text += ", ";
  text += format_shortest(c.imag() + 0.0);
  text += ']';
  return text;
}

}  // namespace

TalvoError coefficient_rounding_refusal(std::span<const OperatorSpec> terms,
                                        std::span<const CancellingCoupling> cancelling, std::uint64_t row,
                                        std::uint64_t col, Complex value, double bound) {
  constexpr std::size_t kNamed = 4;
  std::string named;
  for (std::size_t k = 0; k < cancelling.size() && k < kNamed; ++k) {
    const CancellingCoupling& c = cancelling[k];
    named += (k == 0 ? "" : k + 1 == cancelling.size() ? " and " : ", ");
    named += "term " + std::to_string(c.term) + ", " + describe_coupling(terms[c.term], *c.coupling) +
             " with coefficient " + coefficient_text(c.coupling->coefficient);
  }
  if (cancelling.size() > kNamed) named += " and " + std::to_string(cancelling.size() - kNamed) + " more";
  const std::string where = row == col ? "the diagonal element at basis state " + std::to_string(row)
                                       : "the element in row " + std::to_string(row) + ", column " +
                                             std::to_string(col);
  return TalvoError::invalid_coupling(
      "couplings cancel on " + where + " to " + coefficient_text(value) +
      ", which rounding their coefficients to doubles decides: it may change the element by up to " +
      format_shortest(bound) + "; the couplings that cancel are " + named +
      ". Give a coefficient and its exact negation where the couplings are meant to cancel, or write what "
      "they leave as a coupling of its own");
}

std::vector<OperatorSpec> terms_with_coefficient(std::span<const OperatorSpec> terms, std::size_t term,
                                                 const Coupling* coupling, Complex to) {
  std::vector<OperatorSpec> changed(terms.begin(), terms.end());
  std::vector<Coupling> couplings = terms[term].couplings();
  for (std::size_t c = 0; c < couplings.size(); ++c)
    if (coupling == nullptr || &terms[term].couplings()[c] == coupling) couplings[c].coefficient = to;
  changed[term] = OperatorSpec::from_product(terms[term].product(), std::move(couplings));
  return changed;
}

TalvoError not_hermitian_refusal(std::span<const OperatorSpec> terms, const NonHermitianCulprit& culprit,
                                 bool own_conjugate) {
  using Remedy = NonHermitianCulprit::Remedy;
  const Coupling& named = *culprit.coupling;
  const std::string head = ": the first term without its Hermitian conjugate is term " +
                           std::to_string(culprit.term) + ", " + describe_coupling(terms[culprit.term], named) +
                           " (";
  // An unsettled culprit keeps the remedy its kind alone suggests.
  Remedy remedy_kind = culprit.remedy;
  if (remedy_kind == Remedy::Unsettled)
    remedy_kind = own_conjugate ? Remedy::OwnReal
                  : culprit.conjugates ? Remedy::Conjugates
                  : culprit.mirror     ? Remedy::MirrorCoupling
                                       : Remedy::Element;
  if (remedy_kind == Remedy::Conjugates && culprit.conjugates) {
    // The mirror the element meets is not the term to change: the sum's
    // conjugate pairs are whole terms.
    const NonHermitianCulprit::Conjugates& pair = *culprit.conjugates;
    const std::size_t count = terms[pair.term].couplings().size();
    return TalvoError::not_hermitian(
        head + culprit.plain_where + "); term " + std::to_string(pair.term) + "'s " + std::to_string(count) +
        (count == 1 ? " coupling has " : " couplings have ") + coefficient_text(pair.from) +
        " where the conjugates of term " + std::to_string(culprit.term) + "'s need conj(" +
        coefficient_text(named.coefficient) + ") = " + coefficient_text(pair.to) + ": give term " +
        std::to_string(pair.term) + "'s couplings the coefficient " + coefficient_text(pair.to) +
        std::string(kHermiticityCheckAdvice));
  }
  std::string where = culprit.where;
  std::string remedy;
  if (remedy_kind == Remedy::OwnReal) {
    remedy = "the term is its own conjugate, so make its coefficient real (adding the conjugate term would "
             "only double the real part)";
    // Its own conjugate: the remedy is its own coefficient, as without a
    // mirror.
    if (culprit.mirror) where += " has no conjugate mirror";
  } else if ((remedy_kind == Remedy::MirrorCoupling || remedy_kind == Remedy::MirrorTerm) && culprit.mirror) {
    // The mirror is there with the wrong value: a conjugate term added
    // would sum with that share (cancel it, for a wrong sign) instead of
    // pairing the culprit's.
    const NonHermitianCulprit::Mirror& mirror = *culprit.mirror;
    const std::string needed = coefficient_text(mirror.needed);
    const std::string must = mirror.needed == std::conj(named.coefficient)
                                 ? "conj(" + coefficient_text(named.coefficient) + ") = " + needed
                                 : needed;
    where += " has its mirror from term " + std::to_string(mirror.term) + ", " +
             describe_coupling(terms[mirror.term], *mirror.coupling) + ", with coefficient " +
             coefficient_text(mirror.coupling->coefficient) + " where the conjugate needs " + must;
    const OperatorSpec& mirrors = terms[mirror.term];
    const std::size_t count = mirrors.couplings().size();
    if (remedy_kind == Remedy::MirrorTerm) {
      // Only the whole term mends it (a change of one coupling would break
      // a symmetry the sum keeps).
      remedy = "give term " + std::to_string(mirror.term) + "'s " + std::to_string(count) +
               (count == 1 ? " coupling" : " couplings") + " the coefficient " + needed;
    } else {
      remedy = "give that coupling the coefficient " + needed;
      // A term written as the mirror of another with one wrong coefficient
      // on every coupling (a wrong sign on every bond, say) is mended at
      // once.
      const OperatorSpec& culprits = terms[culprit.term];
      const auto uniform = [](const OperatorSpec& term, Complex c) {
        return std::all_of(term.couplings().begin(), term.couplings().end(),
                           [&](const Coupling& coupling) { return coupling.coefficient == c; });
      };
      if (culprit.mirror_term && count > 1 && count == culprits.couplings().size() &&
          uniform(culprits, named.coefficient)) {
        remedy += " (term " + std::to_string(mirror.term) + "'s " + std::to_string(count) + " couplings all have " +
                  coefficient_text(mirror.coupling->coefficient) + ", as term " + std::to_string(culprit.term) +
                  "'s have " + coefficient_text(named.coefficient) + ": if they are their mirrors, give them all " +
                  needed + ")";
      }
    }
  } else if (!culprit.mirror && !own_conjugate) {
    remedy = "add the conjugate term";
  } else {
    // No one coefficient change found pairs the element: name none.
    where = culprit.plain_where;
    remedy = where.find("diagonal") != std::string::npos
                 ? "no one coefficient change found makes it real: change the couplings that meet there so that "
                   "their sum is real"
                 : "no one coefficient change found pairs it: change the couplings that meet there and at its "
                   "mirror so that the two are conjugate";
  }
  return TalvoError::not_hermitian(head + where + "); " + remedy + std::string(kHermiticityCheckAdvice));
}

std::optional<Complex> chunk_entry(const ColumnChunk& chunk, std::uint64_t row) noexcept {
  for (std::size_t p = 0; p < chunk.size(); ++p) {
    if ((chunk.narrow ? chunk.narrow_rows[p] : chunk.rows[p]) != row) continue;
    return chunk.complex ? chunk.values[p] : Complex(chunk.real_values[p], 0.0);
  }
  return std::nullopt;
}

}  // namespace build_detail

std::string other_site_order_advice(std::span<const OperatorSpec> terms, const Coupling& coupling,
                                    const std::function<bool(std::size_t, const Coupling&)>& leaves) {
  std::vector<std::uint64_t> sorted = coupling.sites;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> other;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const Coupling& c : terms[t].couplings()) {
      if (c.sites.size() != sorted.size() || c.sites == coupling.sites) continue;
      other = c.sites;
      std::sort(other.begin(), other.end());
      if (other != sorted || !leaves(t, c)) continue;
      return ": term " + std::to_string(t) + ", " + describe_coupling(terms[t], c) +
             ", names the same sites in another order, and the check judges the parts of two site orders "
             "apart: write both couplings in one site order,";
    }
  }
  return {};
}

}  // namespace talvo
