/*
 * Builds sparse projectors by columns and applies them as the lift P x, the projection P^H x and
 * the density lift P rho P^H. Each constructor gathers (row, value) entries and leaves them in one
 * compressed layout: column c owns positions column_offsets_[c] up to column_offsets_[c + 1] of
 * row_indices_ and values_. The products walk that layout without testing row indices again, so
 * rows must lie below the parent dimension once a projector exists. Orthonormal columns are tested
 * only when the source is an operator. Matrix symmetry sectors yield a plain Operator instead.
 */
#include "operator/basis_projector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

[[noreturn]] void invalid_entry() {
  throw TalvoError::dimension_mismatch("projector contains an invalid parent-space row or coefficient");
}

// Column offsets and one stored entry per column must fit in memory.
void check_column_count(std::uint64_t columns) {
  // The maximum is refused first, because columns + 1 would wrap to 0 and the size test would then
  // judge an empty request.
  if (columns == std::numeric_limits<std::uint64_t>::max() ||
      !holdable(columns + 1, 2 * sizeof(std::uint64_t)))
    throw TalvoError::dimension_mismatch("a projector with " + std::to_string(columns) +
                                         " columns is too large to hold");
}

// (column, row, value) of one stored entry before the columns are laid out.
struct Entry {
  std::uint64_t col;
  std::uint64_t row;
  Complex value;
};

}  // namespace

// Checks and counts all entries before storing one, so bad input throws early and the arrays are
// reserved once. Rows repeated within a column stay separate entries, in their given order, and
// add up in the products.
BasisProjector BasisProjector::from_columns(std::uint64_t parent_dimension, std::vector<Column> columns) {
  std::uint64_t total = 0;
  for (const Column& column : columns) {
    for (const auto& [row, value] : column)
      if (row >= parent_dimension || !finite(value)) invalid_entry();
    total += column.size();
  }
  BasisProjector p;
  p.parent_dimension_ = parent_dimension;
  p.reduced_dimension_ = columns.size();
  p.column_offsets_.reserve(columns.size() + 1);
  p.row_indices_.reserve(total);
  p.values_.reserve(total);
  for (Column& column : columns) {
    std::stable_sort(column.begin(), column.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [row, value] : column) {
      p.row_indices_.push_back(row);
      p.values_.push_back(value);
    }
    // The offsets start with the 0 of the member initializer, so one push per column completes
    // them: columns of 2, 0 and 1 entries give 0, 2, 2, 3.
    p.column_offsets_.push_back(p.row_indices_.size());
    // Swapping with an empty column releases its memory at once, which clear() would not, so input
    // and output are not both held whole.
    Column().swap(column);
  }
  return p;
}

namespace {

// Lays entries out by column (a stable counting pass), keeping their given
// order within each column, which the callers produce ascending by row.
void layout_by_column(std::uint64_t columns, const std::vector<Entry>& entries,
                      std::vector<std::uint64_t>& offsets, std::vector<std::uint64_t>& rows,
                      std::vector<Complex>& values) {
  // Counts go one slot up so that the running sum turns them into starts. Entries in columns 1, 0,
  // 1 of three give counts 0, 1, 2, 0 and then offsets 0, 1, 3, 3. Every e.col must be below
  // `columns`, as nothing here tests it.
  offsets.assign(columns + 1, 0);
  for (const Entry& e : entries) ++offsets[e.col + 1];
  for (std::uint64_t c = 0; c < columns; ++c) offsets[c + 1] += offsets[c];
  rows.resize(entries.size());
  values.resize(entries.size());
  // A write cursor per column, kept apart from the offsets because it advances with each entry
  // placed.
  std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
  for (const Entry& e : entries) {
    const std::uint64_t at = next[e.col]++;
    rows[at] = e.row;
    values[at] = e.value;
  }
}

}  // namespace

BasisProjector BasisProjector::from_operator(const Operator& op, double tolerance) {
  if (!(std::isfinite(tolerance) && tolerance > 0.0))
    throw TalvoError::invalid_options("projector-isometry tolerance must be positive and finite");
  const std::uint64_t r = op.rows();
  const std::uint64_t c = op.cols();
  const auto triplets = op.stored_triplets();
  check_column_count(c);
  std::vector<Entry> entries;
  // An operator that returns no triplets counts as having no entries; if it has columns, the
  // isometry check then refuses it unless the tolerance is at least 1.
  if (triplets) {
    entries.reserve(triplets->size());
    for (const Triplet& t : *triplets) {
      if (t.row >= r || t.col >= c || !finite(t.value)) invalid_entry();
      // Negligible values are dropped only after the check above, so a bad index throws even on a
      // zero value.
      if (std::hypot(t.value.real(), t.value.imag()) > kZeroTolerance)
        entries.push_back({t.col, t.row, t.value});
    }
  }
  // Triplets come sorted by row, so each column's entries stay ascending.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.row < b.row; });
  BasisProjector p;
  p.parent_dimension_ = r;
  p.reduced_dimension_ = c;
  // Sorting by row alone is enough, since the counting pass keeps that order inside each column.
  layout_by_column(c, entries, p.column_offsets_, p.row_indices_, p.values_);
  if (c > 0) p.check_isometry(tolerance);
  return p;
}

// Forms P^H P one column i at a time and throws at the first element too far from the identity.
// For columns (h, h) and (h, -h) with h = 1/sqrt(2), i = 0 gathers 1/2 + 1/2 = 1 at k = 0 and 1/2
// - 1/2 = 0 at k = 1.
void BasisProjector::check_isometry(double tolerance) const {
  // (P^H P)[k][i] is the sum over rows of conj(P[row][k]) P[row][i]: group
  // the stored entries by row, then each column i meets only the columns that
  // share one of its rows. Cost: the sum of squared row populations.
  const std::uint64_t nnz = row_indices_.size();
  const std::uint64_t c = reduced_dimension_;
  std::vector<std::uint64_t> column_of(nnz);
  for (std::uint64_t col = 0; col < c; ++col)
    for (std::uint64_t q = column_offsets_[col]; q < column_offsets_[col + 1]; ++q) column_of[q] = col;
  std::vector<std::uint64_t> by_row(nnz);
  std::iota(by_row.begin(), by_row.end(), 0);
  std::stable_sort(by_row.begin(), by_row.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return row_indices_[a] < row_indices_[b]; });
  // For every entry: the range of by_row that holds its row.
  std::vector<std::uint64_t> group_begin(nnz), group_end(nnz);
  // Each pass handles one run of equal rows. Stored rows 0, 1, 0 give by_row 0, 2, 1, so entries 0
  // and 2 get the range [0, 2) and entry 1 gets [2, 3).
  for (std::uint64_t a = 0; a < nnz;) {
    std::uint64_t b = a + 1;
    while (b < nnz && row_indices_[by_row[b]] == row_indices_[by_row[a]]) ++b;
    for (std::uint64_t x = a; x < b; ++x) {
      group_begin[by_row[x]] = a;
      group_end[by_row[x]] = b;
    }
    a = b;
  }
  // These buffers serve all columns. Only the slots listed in `touched` are cleared after each
  // column, which avoids a pass over all c slots; a slot left uncleared would leak into the next
  // column's sums.
  std::vector<Complex> gram(c, Complex(0.0, 0.0));
  std::vector<std::uint64_t> touched;
  std::vector<bool> marked(c, false);
  const auto fail = [&] {
    throw TalvoError::invalid_options("operator columns are not isometric within tolerance " +
                                      format_fixed(tolerance));
  };
  for (std::uint64_t i = 0; i < c; ++i) {
    touched.clear();
    for (std::uint64_t p = column_offsets_[i]; p < column_offsets_[i + 1]; ++p) {
      const Complex v = values_[p];
      for (std::uint64_t g = group_begin[p]; g < group_end[p]; ++g) {
        const std::uint64_t q = by_row[g];
        const std::uint64_t k = column_of[q];
        if (!marked[k]) {
          marked[k] = true;
          touched.push_back(k);
        }
        gram[k] += std::conj(values_[q]) * v;
      }
    }
    bool diagonal_seen = false;
    for (std::uint64_t k : touched) {
      const Complex d = gram[k] - Complex(k == i ? 1.0 : 0.0, 0.0);
      // Written as a negated <= so that a NaN difference fails too.
      if (!(std::hypot(d.real(), d.imag()) <= tolerance)) fail();
      diagonal_seen |= k == i;
      gram[k] = Complex(0.0, 0.0);
      marked[k] = false;
    }
    // A column without entries touches nothing, so its diagonal element is 0, at distance 1 from
    // the identity, and the loop above never saw it. Untouched off-diagonal elements are exactly 0
    // and need no test.
    if (!diagonal_seen && !(1.0 <= tolerance)) fail();
  }
}

// Gives each column a single entry of 1, at the row where the parent finds the same state value.
// The lookup is by state, not by position, so both bases must write their states alike.
template <typename Basis>
BasisProjector BasisProjector::embedding_impl(const Basis& subspace, const Basis& parent) {
  const std::uint64_t n = subspace.len();
  check_column_count(n);
  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    entries.push_back({i, parent.index(subspace.state(i)), Complex(1.0, 0.0)});
  BasisProjector p;
  p.parent_dimension_ = parent.len();
  p.reduced_dimension_ = n;
  layout_by_column(n, entries, p.column_offsets_, p.row_indices_, p.values_);
  return p;
}

// Walks the parent's states rather than the reduced ones: each parent state reduces to at most one
// representative, so each row gets at most one entry. Since j ascends, the rows of each column
// come out ascending without a sort.
template <typename Basis>
BasisProjector BasisProjector::between_impl(const Basis& reduced, const Basis& parent) {
  const std::uint64_t n = reduced.len();
  const std::uint64_t m = parent.len();
  check_column_count(n);
  std::vector<Entry> entries;
  for (std::uint64_t j = 0; j < m; ++j) {
    const auto image = reduced.reduction_image(parent.state(j));
    // A parent state without an image has no part in the reduced space; its row stays empty and
    // lifts to zero.
    if (!image) continue;
    const std::uint64_t k = reduced.index(image->representative());
    // The division makes the column of a whole orbit a unit vector: four orbit states with phases
    // of modulus 1 get entries of modulus 1/2, and 4 x 1/4 = 1.
    entries.push_back({k, j, image->phase() / std::sqrt(static_cast<double>(image->orbit_size()))});
  }
  BasisProjector p;
  p.parent_dimension_ = m;
  p.reduced_dimension_ = n;
  layout_by_column(n, entries, p.column_offsets_, p.row_indices_, p.values_);
  return p;
}

BasisProjector BasisProjector::from_embedding(const PackedBasis& subspace, const PackedBasis& parent) {
  return embedding_impl(subspace, parent);
}
BasisProjector BasisProjector::from_embedding(const WidePackedBasis& subspace,
                                              const WidePackedBasis& parent) {
  return embedding_impl(subspace, parent);
}
BasisProjector BasisProjector::between(const PackedBasis& reduced, const PackedBasis& parent) {
  return between_impl(reduced, parent);
}
BasisProjector BasisProjector::between(const WidePackedBasis& reduced, const WidePackedBasis& parent) {
  return between_impl(reduced, parent);
}

void require_projection_lengths(std::uint64_t parent, std::uint64_t reduced, std::size_t x_len,
                                std::size_t y_len) {
  if (x_len != parent || y_len != reduced)
    throw TalvoError::dimension_mismatch("projector input or output length does not match");
}

void BasisProjector::check_lift_lengths(std::size_t x_len, std::size_t y_len) const {
  if (x_len != reduced_dimension_ || y_len != parent_dimension_)
    throw TalvoError::dimension_mismatch("shape " + format_shape(shape()) + " requires input length " +
                                         std::to_string(reduced_dimension_) + " and output length " +
                                         std::to_string(parent_dimension_) + ", got " +
                                         std::to_string(x_len) + " and " + std::to_string(y_len));
}

// The output is cleared first because a row may be reached from several columns or from none. x
// and y must not overlap, or the clearing would destroy the input.
void BasisProjector::apply(std::span<const Complex> x, std::span<Complex> y) const {
  check_lift_lengths(x.size(), y.size());
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  for (std::uint64_t c = 0; c < reduced_dimension_; ++c) {
    const Complex xc = x[c];
    for (std::uint64_t q = column_offsets_[c]; q < column_offsets_[c + 1]; ++q)
      y[row_indices_[q]] += values_[q] * xc;
  }
}

// Each output element is a complete sum of its own, so y needs no clearing. x and y must still not
// overlap, since later columns read x after earlier results are written.
void BasisProjector::project(std::span<const Complex> x, std::span<Complex> y) const {
  require_projection_lengths(parent_dimension_, reduced_dimension_, x.size(), y.size());
  for (std::uint64_t c = 0; c < reduced_dimension_; ++c) {
    Complex sum(0.0, 0.0);
    for (std::uint64_t q = column_offsets_[c]; q < column_offsets_[c + 1]; ++q)
      sum += std::conj(values_[q]) * x[row_indices_[q]];
    y[c] = sum;
  }
}

void BasisProjector::apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const {
  check_transpose_lengths(x.size(), y.size());
  project(x, y);
}

std::vector<Complex> BasisProjector::lifted(std::span<const Complex> x) const {
  std::vector<Complex> y(parent_dimension_);
  apply(x, y);
  return y;
}

std::vector<Complex> BasisProjector::projected(std::span<const Complex> x) const {
  std::vector<Complex> y(reduced_dimension_);
  project(x, y);
  return y;
}

std::vector<std::vector<Complex>> BasisProjector::lift_batch(
    const std::vector<std::vector<Complex>>& batch) const {
  std::vector<std::vector<Complex>> out;
  out.reserve(batch.size());
  for (const auto& x : batch) out.push_back(lifted(x));
  return out;
}

std::vector<std::vector<Complex>> BasisProjector::project_batch(
    const std::vector<std::vector<Complex>>& batch) const {
  std::vector<std::vector<Complex>> out;
  out.reserve(batch.size());
  for (const auto& x : batch) out.push_back(projected(x));
  return out;
}

// Adds e P[:, a] P[:, b]^H for each element e = rho[a][b], touching only the stored rows of the
// two columns, so the cost follows their entries and not the parent dimension squared, apart from
// clearing the output.
std::vector<Complex> BasisProjector::lift_density(std::span<const Complex> rho) const {
  const std::uint64_t n = reduced_dimension_;
  const std::uint64_t m = parent_dimension_;
  std::uint64_t nn;
  // A wrapped product could match a wrong length: n = 2^32 would give 0 and accept an empty rho.
  // The saturated value exceeds the length of any real buffer, so the size test below refuses it.
  if (__builtin_mul_overflow(n, n, &nn)) nn = std::numeric_limits<std::uint64_t>::max();
  if (rho.size() != nn)
    throw TalvoError::dimension_mismatch("reduced density matrix does not match the projector domain");
  std::vector<Complex> out(checked_dense_count(m, m), Complex(0.0, 0.0));
  for (std::uint64_t a = 0; a < n; ++a)
    for (std::uint64_t b = 0; b < n; ++b) {
      const Complex e = rho[a * n + b];
      // The negated comparison also skips an element whose modulus is NaN.
      if (!(std::hypot(e.real(), e.imag()) > kZeroTolerance)) continue;
      for (std::uint64_t p = column_offsets_[a]; p < column_offsets_[a + 1]; ++p) {
        const Complex pe = values_[p] * e;
        Complex* row = out.data() + row_indices_[p] * m;
        for (std::uint64_t q = column_offsets_[b]; q < column_offsets_[b + 1]; ++q)
          row[row_indices_[q]] += pe * std::conj(values_[q]);
      }
    }
  return out;
}

bool BasisProjector::is_real() const {
  return std::all_of(values_.begin(), values_.end(), [](Complex v) { return v.imag() == 0.0; });
}

// The test for real entries scans all values on each call, before the lengths are checked.
void BasisProjector::apply_real(std::span<const double> x, std::span<double> y) const {
  if (!is_real()) throw TalvoError::invalid_options("a projector with complex entries has no real form");
  check_lift_lengths(x.size(), y.size());
  std::fill(y.begin(), y.end(), 0.0);
  for (std::uint64_t c = 0; c < reduced_dimension_; ++c)
    for (std::uint64_t q = column_offsets_[c]; q < column_offsets_[c + 1]; ++q)
      y[row_indices_[q]] += values_[q].real() * x[c];
}

std::optional<std::vector<Triplet>> BasisProjector::stored_triplets() const {
  std::vector<Triplet> out;
  out.reserve(values_.size());
  for (std::uint64_t c = 0; c < reduced_dimension_; ++c)
    for (std::uint64_t q = column_offsets_[c]; q < column_offsets_[c + 1]; ++q)
      out.push_back({row_indices_[q], c, values_[q]});
  return out;
}

namespace {

// Turns each (state, amplitude) pair into a triplet at the state's parent position. The column
// count comes from the subspace, so a column without pairs still counts in the operator's shape.
template <typename State, typename Parent>
Operator sector_projector(const MatrixSymmetrySubspace<State>& subspace, const Parent& parent,
                          MatrixFormat format) {
  std::vector<Triplet> triplets;
  std::uint64_t total = 0;
  for (const auto& column : subspace.columns) total += column.size();
  triplets.reserve(total);
  for (std::uint64_t c = 0; c < subspace.columns.size(); ++c)
    for (const auto& [state, amplitude] : subspace.columns[c])
      triplets.push_back({parent.index(state), c, amplitude});
  return Operator::from_triplets(parent.len(), subspace.columns.size(), std::move(triplets), format);
}

}  // namespace

Operator matrix_sector_projector(const MatrixSymmetrySubspace<PackedState>& subspace,
                                 const PackedBasis& parent, MatrixFormat format) {
  return sector_projector(subspace, parent, format);
}
Operator matrix_sector_projector(const MatrixSymmetrySubspace<ErasedState>& subspace,
                                 const WidePackedBasis& parent, MatrixFormat format) {
  return sector_projector(subspace, parent, format);
}

}  // namespace talvo
