#include "block/projected_block_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator_builder.hpp"

namespace talvo {
namespace block_detail {

// A sparse matrix by its major index (rows or columns): the entries of major
// index m are positions start[m] .. start[m + 1], in their input order.
struct Compressed {
  std::vector<std::uint64_t> start;
  std::vector<std::uint64_t> minor;
  std::vector<Complex> value;
};

Compressed compress(const std::vector<Triplet>& entries, std::uint64_t extent, bool by_column) {
  if (!holdable(extent, 2 * sizeof(std::uint64_t))) {
    throw TalvoError::dimension_mismatch("an index of extent " + std::to_string(extent) + " cannot be held");
  }
  Compressed out;
  out.start.assign(extent + 1, 0);
  for (const Triplet& e : entries) ++out.start[(by_column ? e.col : e.row) + 1];
  for (std::uint64_t m = 0; m < extent; ++m) out.start[m + 1] += out.start[m];
  std::vector<std::uint64_t> next(out.start.begin(), out.start.end() - 1);
  out.minor.resize(entries.size());
  out.value.resize(entries.size());
  for (const Triplet& e : entries) {
    const std::uint64_t p = next[by_column ? e.col : e.row]++;
    out.minor[p] = by_column ? e.row : e.col;
    out.value[p] = e.value;
  }
  return out;
}

// The stacked projectors S = [P_0 | P_1 | ...] by rows and by columns.
struct StackedProjectors {
  Compressed by_row;
  Compressed by_column;
};

}  // namespace block_detail

namespace {

using block_detail::compress;
using block_detail::Compressed;
using block_detail::StackedProjectors;

using block_detail::append_entries;
using block_detail::keeps_entry;
using block_detail::require_work_vector;

// The entries of every map, map i shifted by offsets[i] in its columns (and
// in its rows too when `diagonal`), or nothing when some map keeps no
// entry list.
std::optional<std::vector<Triplet>> stacked_entries(const std::vector<SharedLinearOperator>& maps,
                                                    const std::vector<std::uint64_t>& offsets,
                                                    bool diagonal) {
  std::vector<std::optional<std::vector<Triplet>>> parts;
  parts.reserve(maps.size());
  std::uint64_t total = 0;
  for (const SharedLinearOperator& map : maps) {
    parts.push_back(block_detail::entry_list(*map));
    if (!parts.back()) return std::nullopt;
    total += parts.back()->size();
  }
  std::vector<Triplet> out;
  out.reserve(total);
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Shape shape = maps[i]->shape();
    for (const Triplet& e : *parts[i]) {
      if (e.row >= shape.rows || e.col >= shape.cols) {
        throw TalvoError::dimension_mismatch("stored entry (" + std::to_string(e.row) + ", " +
                                             std::to_string(e.col) + ") lies outside shape " +
                                             format_shape(shape));
      }
      out.push_back(Triplet{diagonal ? e.row + offsets[i] : e.row, e.col + offsets[i], e.value});
    }
    parts[i].reset();
  }
  return out;
}

// A dense accumulator over `extent` positions that remembers which
// positions the current round touched; the membership bits are small enough
// to stay in cache while the sums are scattered.
// a b and conj(a) b without the library's NaN recovery, which the sums
// do not need (a NaN stays a NaN and is refused later).
inline Complex times(Complex a, Complex b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
inline Complex conj_times(Complex a, Complex b) {
  return Complex(a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real());
}

class Accumulator {
 public:
  explicit Accumulator(std::uint64_t extent) {
    require_work_vector(extent);
    sums_.resize(extent);
    bits_.assign(extent / 64 + 1, 0);
    touched_.resize(extent);
  }
  // Forgets the previous round.
  void start() {
    for (std::size_t k = 0; k < count_; ++k) bits_[touched_[k] >> 6] = 0;
    count_ = 0;
  }
  // sums[minor[p]] += value[p] * t for p in [begin, end), or
  // conj(value[p]) * t when `Conjugate`.
  template <bool Conjugate>
  void add_run(const std::uint64_t* __restrict minor, const Complex* __restrict value, std::uint64_t begin,
               std::uint64_t end, Complex t) {
    Complex* __restrict sums = sums_.data();
    std::uint64_t* __restrict bits = bits_.data();
    std::uint64_t* __restrict touched = touched_.data();
    std::size_t count = count_;
    for (std::uint64_t p = begin; p < end; ++p) {
      const std::uint64_t q = minor[p];
      const Complex v = Conjugate ? conj_times(value[p], t) : times(value[p], t);
      const std::uint64_t word = bits[q >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (q & 63);
      if ((word & bit) != 0) {
        sums[q] += v;
      } else {
        bits[q >> 6] = word | bit;
        sums[q] = v;
        touched[count++] = q;
      }
    }
    count_ = count;
  }
  bool touched(std::uint64_t position) const { return (bits_[position >> 6] >> (position & 63)) & 1; }
  Complex sum(std::uint64_t position) const { return sums_[position]; }
  std::span<const std::uint64_t> touched_positions() const { return {touched_.data(), count_}; }

 private:
  std::vector<Complex> sums_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> touched_;
  std::size_t count_ = 0;
};

// The major indices of `m` ordered by the minor index of their first entry
// (ties and empty majors in index order, empty ones last). Majors that start
// alike usually share most of their later accesses (the members of one
// symmetry orbit, say), so visiting them together keeps those accesses in
// cache. Each major's result does not depend on the visiting order.
std::vector<std::uint64_t> order_by_first_entry(const Compressed& m, std::uint64_t minor_extent) {
  const std::uint64_t majors = m.start.size() - 1;
  std::vector<std::uint64_t> count(minor_extent + 2, 0);
  auto key = [&](std::uint64_t j) {
    return m.start[j] == m.start[j + 1] ? minor_extent : m.minor[m.start[j]];
  };
  for (std::uint64_t j = 0; j < majors; ++j) ++count[key(j) + 1];
  for (std::uint64_t k = 0; k <= minor_extent; ++k) count[k + 1] += count[k];
  std::vector<std::uint64_t> order(majors);
  for (std::uint64_t j = 0; j < majors; ++j) order[count[key(j)]++] = j;
  return order;
}

std::size_t block_of(const std::vector<std::uint64_t>& offsets, std::uint64_t g) {
  return static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), g) - offsets.begin()) - 1;
}

[[noreturn]] void refuse_overlap(double tolerance, const std::vector<std::uint64_t>& offsets,
                                 std::uint64_t row, std::uint64_t column, Complex value) {
  const std::size_t l = block_of(offsets, row);
  const std::size_t b = block_of(offsets, column);
  throw TalvoError::invalid_options("combined block projector is not an isometry within tolerance " +
                                    format_fixed(tolerance) + ": block " + std::to_string(l) + " column " +
                                    std::to_string(row - offsets[l]) + " overlaps block " +
                                    std::to_string(b) + " column " + std::to_string(column - offsets[b]) +
                                    " by " + format_complex_fixed(value.real(), value.imag()));
}

// Whether an overlap w at Gram position (row, column) fails: |w - delta| is
// above the tolerance or not a number.
bool overlap_fails(Complex w, bool diagonal, double tolerance) {
  const double re = w.real() - (diagonal ? 1.0 : 0.0);
  // hypot(re, im) <= |re| + |im|: a pair that passes by the sum needs no more.
  if (std::fabs(re) + std::fabs(w.imag()) <= tolerance) return false;
  return !(std::hypot(re, w.imag()) <= tolerance);
}

// The Gram matrix S^H S of the stacked projectors S, column by column from
// the entries: column g collects conj(S_qh) S_qg over the rows q of column
// g. Positions the column never reaches hold 0, which fails only on the
// diagonal.
void check_isometry_sparse(const Compressed& by_column, const Compressed& by_row,
                           const std::vector<std::uint64_t>& offsets, double tolerance) {
  const std::uint64_t d = offsets.back();
  Accumulator gram(d);
  // The first failure in column order: the failing column of smallest index
  // and, within it, the smallest failing row.
  std::uint64_t failed_column = d;
  std::uint64_t failed_row = d;
  Complex failed_value;
  for (std::uint64_t g : order_by_first_entry(by_column, by_row.start.size() - 1)) {
    if (g > failed_column) continue;
    gram.start();
    for (std::uint64_t p = by_column.start[g]; p < by_column.start[g + 1]; ++p) {
      const std::uint64_t q = by_column.minor[p];
      const Complex v = by_column.value[p];
      gram.add_run<true>(by_row.minor.data(), by_row.value.data(), by_row.start[q], by_row.start[q + 1], v);
    }
    std::uint64_t first = d;
    if (!gram.touched(g) && overlap_fails(Complex(0.0, 0.0), true, tolerance)) first = g;
    for (std::uint64_t h : gram.touched_positions()) {
      if (h < first && overlap_fails(gram.sum(h), h == g, tolerance)) first = h;
    }
    if (first != d) {
      failed_column = g;
      failed_row = first;
      failed_value = gram.touched(first) ? gram.sum(first) : Complex(0.0, 0.0);
    }
  }
  if (failed_column != d) refuse_overlap(tolerance, offsets, failed_row, failed_column, failed_value);
}

// The same test through the projectors' actions: for every stacked column,
// v = P_b e_j and then P_l^H v for every block l.
void check_isometry_by_probing(const std::vector<SharedLinearOperator>& projectors,
                               const std::vector<std::uint64_t>& offsets, std::uint64_t parent_dim,
                               double tolerance) {
  std::uint64_t widest = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) widest = std::max(widest, offsets[i + 1] - offsets[i]);
  require_work_vector(parent_dim);
  require_work_vector(widest);
  std::vector<Complex> unit(widest, Complex(0.0, 0.0));
  std::vector<Complex> v(parent_dim, Complex(0.0, 0.0));
  std::vector<Complex> w(widest, Complex(0.0, 0.0));
  for (std::size_t b = 0; b < projectors.size(); ++b) {
    const std::uint64_t db = offsets[b + 1] - offsets[b];
    for (std::uint64_t j = 0; j < db; ++j) {
      unit[j] = Complex(1.0, 0.0);
      projectors[b]->apply(std::span<const Complex>(unit).first(db), v);
      unit[j] = Complex(0.0, 0.0);
      for (std::size_t l = 0; l < projectors.size(); ++l) {
        const std::uint64_t dl = offsets[l + 1] - offsets[l];
        projectors[l]->apply_adjoint(v, std::span<Complex>(w).first(dl));
        for (std::uint64_t k = 0; k < dl; ++k) {
          if (overlap_fails(w[k], l == b && k == j, tolerance)) {
            refuse_overlap(tolerance, offsets, offsets[l] + k, offsets[b] + j, w[k]);
          }
        }
      }
    }
  }
}

using build_detail::ColumnChunk;

// Room for `extra` more entries in a chunk, refused before an allocation
// that cannot be held.
void reserve_more(ColumnChunk& chunk, std::size_t extra) {
  if (chunk.rows.capacity() - chunk.rows.size() >= extra) return;
  const std::uint64_t want = std::max<std::uint64_t>(2 * chunk.rows.capacity(), chunk.rows.size() + extra);
  if (!holdable(want, sizeof(std::uint64_t) + sizeof(Complex))) {
    throw TalvoError::dimension_mismatch("the projected block operator's " + std::to_string(want) +
                                         " entries cannot be held");
  }
  chunk.rows.reserve(want);
  chunk.values.reserve(want);
}

// The n x n operator from chunks of lines (rows when `by_rows`, else
// columns): chunk k holds, for the positions first .. first + counts.size()
// - 1 of `order`, the entries of line order[position] with ascending,
// distinct indices and none to be dropped. "csr" (by rows) and "csc" (by
// columns) are laid out directly; the other formats, built by rows, go
// through from_triplets.
Operator assemble(std::uint64_t n, const std::vector<std::uint64_t>& order, std::vector<ColumnChunk> chunks,
                  bool by_rows, MatrixFormat format) {
  // Where each line's run lies.
  std::vector<std::uint64_t> start(n, 0);
  std::vector<std::uint64_t> count(n, 0);
  std::vector<std::uint32_t> chunk_of(n, 0);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks[k].counts.size(); ++i) {
      const std::uint64_t line = order[chunks[k].first + i];
      start[line] = offset;
      count[line] = chunks[k].counts[i];
      chunk_of[line] = static_cast<std::uint32_t>(k);
      offset += chunks[k].counts[i];
    }
  }
  std::vector<std::uint64_t> pointers(n + 1, 0);
  for (std::uint64_t line = 0; line < n; ++line) pointers[line + 1] = pointers[line] + count[line];
  const std::uint64_t nnz = pointers[n];
  std::vector<std::uint64_t> indices(nnz);
  std::vector<Complex> values(nnz);
  for (std::uint64_t line = 0; line < n; ++line) {
    const ColumnChunk& chunk = chunks[chunk_of[line]];
    std::copy_n(chunk.rows.begin() + static_cast<std::ptrdiff_t>(start[line]), count[line],
                indices.begin() + static_cast<std::ptrdiff_t>(pointers[line]));
    std::copy_n(chunk.values.begin() + static_cast<std::ptrdiff_t>(start[line]), count[line],
                values.begin() + static_cast<std::ptrdiff_t>(pointers[line]));
  }
  chunks.clear();
  chunks.shrink_to_fit();
  if (!by_rows) {
    return Operator::from_storage(
        n, n, Storage(Csc{std::move(pointers), std::move(indices), ValueArray(std::move(values))}));
  }
  if (format == MatrixFormat::Csr) {
    return Operator::from_storage(
        n, n, Storage(Csr{std::move(pointers), std::move(indices), ValueArray(std::move(values))}));
  }
  std::vector<Triplet> entries;
  entries.reserve(nnz);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t p = pointers[i]; p < pointers[i + 1]; ++p)
      entries.push_back(Triplet{i, indices[p], values[p]});
  }
  return Operator::from_triplets(n, n, std::move(entries), format);
}

}  // namespace

std::vector<std::uint64_t> ProjectedBlockOps::require_shapes(double tolerance, std::span<const Shape> blocks,
                                                             std::span<const Shape> projectors) {
  if (!(finite(tolerance) && tolerance > 0.0)) {
    throw TalvoError::invalid_options("projector-isometry tolerance must be positive and finite");
  }
  std::vector<std::uint64_t> offsets = block_detail::block_offsets(blocks);
  if (blocks.empty()) throw TalvoError::invalid_options("at least one operator block is required");
  if (projectors.size() != blocks.size()) {
    throw TalvoError::dimension_mismatch(std::to_string(blocks.size()) +
                                         " blocks require the same number of projectors, got " +
                                         std::to_string(projectors.size()));
  }
  const std::uint64_t parent_dim = projectors.front().rows;
  if (parent_dim == 0) {
    throw TalvoError::dimension_mismatch("projectors must have a positive parent-space dimension");
  }
  for (std::size_t i = 0; i < projectors.size(); ++i) {
    const Shape shape = projectors[i];
    const std::uint64_t di = offsets[i + 1] - offsets[i];
    if (shape.rows != parent_dim || shape.cols != di) {
      throw TalvoError::dimension_mismatch("projector " + std::to_string(i) + " has shape " +
                                           format_shape(shape) + ", expected (" + std::to_string(parent_dim) +
                                           ", " + std::to_string(di) + ")");
    }
  }
  return offsets;
}

ProjectedBlockOps ProjectedBlockOps::make(std::vector<SharedLinearOperator> blocks,
                                          std::vector<SharedLinearOperator> projectors, double tolerance) {
  const auto shapes = [](const std::vector<SharedLinearOperator>& maps) {
    std::vector<Shape> out;
    out.reserve(maps.size());
    for (const SharedLinearOperator& map : maps) out.push_back(map->shape());
    return out;
  };
  std::vector<std::uint64_t> offsets = require_shapes(tolerance, shapes(blocks), shapes(projectors));
  const std::uint64_t parent_dim = projectors.front()->shape().rows;
  std::shared_ptr<StackedProjectors> stacked;
  if (std::optional<std::vector<Triplet>> entries = stacked_entries(projectors, offsets, false)) {
    stacked = std::make_shared<StackedProjectors>();
    stacked->by_column = compress(*entries, offsets.back(), true);
    stacked->by_row = compress(*entries, parent_dim, false);
    entries.reset();
    check_isometry_sparse(stacked->by_column, stacked->by_row, offsets, tolerance);
  } else {
    check_isometry_by_probing(projectors, offsets, parent_dim, tolerance);
  }
  return ProjectedBlockOps(std::move(blocks),
                           ProjectionLayout(std::move(projectors), std::move(offsets), parent_dim),
                           std::move(stacked));
}

void ProjectedBlockOps::apply(std::span<const Complex> x, std::span<Complex> y) const {
  const std::uint64_t n = layout_.parent_dim();
  if (x.size() != n || y.size() != n) {
    throw TalvoError::dimension_mismatch("shape " + format_shape(shape()) + " requires input length " +
                                         std::to_string(n) + " and output length " + std::to_string(n) +
                                         ", got " + std::to_string(x.size()) + " and " +
                                         std::to_string(y.size()));
  }
  const std::vector<std::uint64_t>& offsets = layout_.offsets();
  std::vector<Complex> c(layout_.block_dim(), Complex(0.0, 0.0));
  std::vector<Complex> d(layout_.block_dim(), Complex(0.0, 0.0));
  layout_.project(x, c);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::uint64_t di = offsets[i + 1] - offsets[i];
    blocks_[i]->apply(std::span<const Complex>(c).subspan(offsets[i], di),
                      std::span<Complex>(d).subspan(offsets[i], di));
  }
  layout_.lift(d, y);
}

void ProjectedBlockOps::apply_real(std::span<const double>, std::span<double>) const {
  throw TalvoError::unsupported_backend("real action requires an operator with real-valued storage");
}

Operator ProjectedBlockOps::materialize(MatrixFormat format, std::size_t threads) const {
  if (!stacked_) return materialize_by_probing(format);
  std::optional<std::vector<Triplet>> block_entries = stacked_entries(blocks_, layout_.offsets(), true);
  if (!block_entries) return materialize_by_probing(format);

  const std::uint64_t n = layout_.parent_dim();
  const std::uint64_t d = layout_.block_dim();
  const Compressed& s_rows = stacked_->by_row;
  const Compressed& s_columns = stacked_->by_column;
  // "csc" is built column by column, every other format row by row.
  const bool by_rows = format != MatrixFormat::Csc;
  const Compressed b_lines = compress(*block_entries, d, !by_rows);
  block_entries.reset();

  // With S the stacked projectors and B the block-diagonal sum of the blocks:
  // column c of S B S^H is S B (S^H e_c), so the conjugated row c of S
  // selects block columns, whose entries select columns of S to add;
  // row q of S B S^H is (e_q^H S) B S^H, so row q of S selects block rows,
  // whose entries select conjugated columns of S to add. Each line is
  // summed the same way whichever worker takes it.
  const std::vector<std::uint64_t> order = order_by_first_entry(s_rows, d);
  std::vector<ColumnChunk> chunks = build_detail::run_column_chunks(
      n, threads, [&](std::uint64_t first, std::uint64_t last, ColumnChunk& chunk) {
        Accumulator sums(n);
        std::vector<std::uint64_t> kept;
        chunk.first = first;
        chunk.counts.reserve(last - first);
        for (std::uint64_t position = first; position < last; ++position) {
          const std::uint64_t line = order[position];
          sums.start();
          for (std::uint64_t p = s_rows.start[line]; p < s_rows.start[line + 1]; ++p) {
            const std::uint64_t g = s_rows.minor[p];
            const Complex coefficient = by_rows ? s_rows.value[p] : std::conj(s_rows.value[p]);
            for (std::uint64_t r = b_lines.start[g]; r < b_lines.start[g + 1]; ++r) {
              const std::uint64_t h = b_lines.minor[r];
              const Complex t = times(b_lines.value[r], coefficient);
              if (by_rows) {
                sums.add_run<true>(s_columns.minor.data(), s_columns.value.data(), s_columns.start[h],
                                   s_columns.start[h + 1], t);
              } else {
                sums.add_run<false>(s_columns.minor.data(), s_columns.value.data(), s_columns.start[h],
                                    s_columns.start[h + 1], t);
              }
            }
          }
          kept.clear();
          for (std::uint64_t q : sums.touched_positions()) {
            const Complex v = sums.sum(q);
            if (!keeps_entry(v)) continue;
            // The message from_triplets gives for a non-finite entry.
            if (!finite(v)) {
              throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
            }
            kept.push_back(q);
          }
          std::sort(kept.begin(), kept.end());
          reserve_more(chunk, kept.size());
          for (std::uint64_t q : kept) {
            chunk.rows.push_back(q);
            chunk.values.push_back(sums.sum(q));
          }
          chunk.counts.push_back(kept.size());
        }
      });
  return assemble(n, order, std::move(chunks), by_rows, format);
}

Operator ProjectedBlockOps::materialize_by_probing(MatrixFormat format) const {
  std::vector<Triplet> entries;
  append_entries(*this, 0, 0, entries);
  const std::uint64_t n = layout_.parent_dim();
  return Operator::from_triplets(n, n, std::move(entries), format);
}

}  // namespace talvo
