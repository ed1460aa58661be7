#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "core/exact_arithmetic.hpp"
#include "core/hashing.hpp"
#include "core/hermitian.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/column_sample.hpp"
#include "operator/entry_bound.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"
#include "operator/particle_sector.hpp"
#include "operator/spin_half_walk.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo {

// The ends of the particle-sector and Hermiticity refusals of a build from
// terms: the build checks that the caller may turn off. A route that takes
// no `checks`, or cannot use what a check lets through, words them anew.
inline constexpr std::string_view kParticleCheckAdvice =
    "give \"checks\": {\"particle_conservation\": false} to keep only the transitions that stay in it";
inline constexpr std::string_view kHermiticityCheckAdvice =
    ", or give \"checks\": {\"hermiticity\": false} for a non-Hermitian operator";

namespace build_detail {

// The columns [first, first + counts.size()) of a build: per column its entry
// count, then the rows (ascending within a column) and values of all of them.
// `rows` and `values` are the general form; an operator build keeps its
// entries compact from the first pass instead when it can: rows in 32 bits
// (`narrow_rows`, when `narrow`) and values as doubles (`real_values`) until
// the first value with an imaginary part moves the chunk's values to
// `values`.
struct ColumnChunk {
  std::uint64_t first = 0;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> rows;
  std::vector<Complex> values;
  bool narrow = false;
  bool complex = true;
  std::vector<std::uint32_t> narrow_rows;
  std::vector<double> real_values;
  // The largest size whose rounding a stored entry of several
  // contributions carries (see rounded_size): the scale of the arithmetic
  // whose rounding the entries carry. An entry of one contribution is left
  // out: its size is its modulus, never above the largest entry the test
  // weighs by anyway.
  double summed = 0.0;

  // A chunk in the compact form: 32-bit rows when `narrow_indices`, values as
  // doubles until a complex one comes.
  static ColumnChunk compact(bool narrow_indices) {
    ColumnChunk chunk;
    chunk.narrow = narrow_indices;
    chunk.complex = false;
    return chunk;
  }
  std::size_t size() const noexcept { return narrow ? narrow_rows.size() : rows.size(); }
};

// One entry of a column being built: the contributions summed into it,
// those formed exactly (`exact`) apart from those whose factors or products
// rounded (`rounded`), each a sum kept exact while it can be (CarriedSum);
// their count, the size (|re| + |im|) of the rounded ones (`loose`) and
// the size of those whose coefficient may be a rounded decimal (`inputs`,
// see short_value). They tell a sum that cancels down to the rounding of
// its parts from an exact cancellation or a small entry.
struct ColumnEntry {
  std::uint64_t row;
  CarriedSum exact;
  CarriedSum rounded;
  double loose = 0.0;
  std::uint64_t terms = 1;
  double inputs = 0.0;
};

inline double entry_size(Complex value) noexcept { return std::fabs(value.real()) + std::fabs(value.imag()); }

// The rounding a sum of `terms` contributions may carry from those among
// them whose factors or products rounded (a phase or a square root of 2
// from the basis or the letters, a product that does not fit in a double),
// of total size `loose` (sum of |re| + |im|): each a few ulps of its own
// size, with room for the ulp of each addition, so that their sum within
// (terms + 2) x 2^-51 of that size is indistinguishable from 0.
// Contributions formed exactly (a coefficient, whatever its digits, times
// the powers of two of spin one-half letters or small integers) carry
// none: their sum is taken exactly, so that large parts that cancel
// exactly leave what lies beside them at every size.
inline double rounding_of_sum(double loose, std::uint64_t terms) {
  return (static_cast<double>(terms) + 2.0) * 0x1p-51 * loose;
}

// One entry of a column whose contributions add up exactly in plain double
// arithmetic (SpinHalfWalk::plain_sums): its row and the sum so far.
struct PlainEntry {
  std::uint64_t row;
  Complex value;
};

// Buffers of at most this many entries are ordered through keys.
inline constexpr std::size_t kKeyedEntries = 32;

// Orders one column's buffer by row, stably: answers 0 when the buffer is
// in order (as it was, or sorted in place: an insertion sort for short
// buffers, a merge sort through `scratch` otherwise), or n when `keys`
// holds the order instead, n keys row << 5 | position ascending (a buffer of
// at most kKeyedEntries entries out of order, rows below 2^59). For
// ColumnEntry and PlainEntry buffers.
template <typename Entry>
std::size_t order_column(std::vector<Entry>& buffer, std::vector<Entry>& scratch,
                         std::uint64_t (&keys)[kKeyedEntries]);
extern template std::size_t order_column(std::vector<ColumnEntry>&, std::vector<ColumnEntry>&,
                                         std::uint64_t (&)[kKeyedEntries]);
extern template std::size_t order_column(std::vector<PlainEntry>&, std::vector<PlainEntry>&,
                                         std::uint64_t (&)[kKeyedEntries]);

// Calls run(entry) with entry(k) the k-th entry of the buffer in row order
// (order_column).
template <typename Entry, typename Run>
[[gnu::always_inline]] inline void in_row_order(std::vector<Entry>& buffer, std::vector<Entry>& scratch,
                                                Run&& run) {
  std::uint64_t keys[kKeyedEntries];
  if (order_column(buffer, scratch, keys) != 0) {
    run([&](std::size_t k) -> const Entry& { return buffer[keys[k] & (kKeyedEntries - 1)]; });
  } else {
    run([&](std::size_t k) -> const Entry& { return buffer[k]; });
  }
}

// What a second walk of a column finds of one row's contributions, for
// settle_row where the sums of the first walk cannot settle it: the exact
// sums of the exactly formed and of the rounded contributions, each rounded
// once, and the size of the rounded ones with exact negations paired off
// (1e300 and -1e300 carry no rounding between them, in whatever order they
// come).
struct RowParts {
  Complex exact;
  Complex rounded;
  double loose = 0.0;
};

// The second walk of the column being settled: `parts` answers RowParts of
// a row; `inputs` judges a row's value against the rounding of the
// coefficients to doubles: a part that rounding decides is 0, or refused
// where a smaller coupling beside the cancellation would be erased with it
// (ColumnWalk::judge_inputs). None (the
// sums of the first walk are taken as they are) when `walk` is null.
struct RowQueries {
  RowParts (*parts)(void* walk, std::uint64_t row) = nullptr;
  Complex (*inputs)(void* walk, std::uint64_t row, Complex value) = nullptr;
  void* walk = nullptr;
};

// The stored value of one row from its contributions, as flush_column
// settles it: `exact` and `rounded` the sums of the exact and the rounded
// contributions, `single` when there is just one, `loose`, `terms` and
// `inputs` as in ColumnEntry (read only when not single). A sum whose
// carried roundings were rounded in turn, or whose partial sums overflowed,
// is taken again exactly from the second walk. The rounded contributions'
// part (re or im) that cancels to within their rounding (rounding_of_sum,
// judged with exact negations paired off) counts as 0 and leaves the exact
// contributions' part as it is; a total part that cancels to within it is
// 0. Refuses a non-finite sum, and a value whose part the rounding of the
// coefficients may decide (RowQueries::inputs); drops one of modulus at
// most 2^-52; calls visit(row, sum, size) otherwise (`size`: the size of the
// rounded contributions, 0 when single or when they cancel exactly).
template <typename Visit>
[[gnu::always_inline]] inline void settle_row(std::uint64_t row, const CarriedSum& exact, const CarriedSum& rounded,
                                              bool single, double loose, std::uint64_t terms, double inputs,
                                              Visit& visit, const RowQueries& queries) {
  if (single) {
    // One contribution: in one of the sums, the other is 0.
    const Complex sum = exact.sum + rounded.sum;
    if (!finite(sum)) {
      throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
    }
    if (entry_is_kept(sum)) visit(row, sum, 0.0);
    return;
  }
  Complex e = exact.value();
  Complex r = rounded.value();
  bool asked = false;
  const auto ask = [&] {
    if (asked || queries.walk == nullptr) return;
    asked = true;
    const RowParts parts = queries.parts(queries.walk, row);
    e = parts.exact;
    r = parts.rounded;
    loose = std::min(loose, parts.loose);
  };
  // The carried sums are exact while nothing they carried was rounded away
  // and no partial sum overflowed.
  if (exact.lost != 0.0 || rounded.lost != 0.0 || !finite(exact.sum) || !finite(rounded.sum) || !finite(e) ||
      !finite(r))
    ask();
  double rounding = rounding_of_sum(loose, terms);
  const auto dropped = [&](double rounded_part, double total_part) {
    return rounded_part != 0.0 && (std::fabs(rounded_part) <= rounding || std::fabs(total_part) <= rounding);
  };
  Complex total = e + r;
  if (!asked && (dropped(r.real(), total.real()) || dropped(r.imag(), total.imag()))) {
    ask();
    total = e + r;
    rounding = rounding_of_sum(loose, terms);
  }
  if (!finite(e) || !finite(r) || !finite(total)) {
    throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
  }
  const auto settled = [&](double exact_part, double rounded_part, double total_part) {
    if (rounded_part == 0.0 || std::fabs(rounded_part) <= rounding) return exact_part;
    return std::fabs(total_part) <= rounding ? 0.0 : total_part;
  };
  Complex sum(settled(e.real(), r.real(), total.real()), settled(e.imag(), r.imag(), total.imag()));
  if (!entry_is_kept(sum)) return;
  // Coefficients that may be rounded decimals carry up to half an ulp each:
  // a part left within 2^-53 of their size is judged closely.
  if (inputs > 0.0 && queries.walk != nullptr) {
    const double near = 0x1p-53 * inputs * (1.0 + 0x1p-40);
    const auto close = [&](double part) { return part != 0.0 && std::fabs(part) <= near; };
    if (close(sum.real()) || close(sum.imag())) {
      sum = queries.inputs(queries.walk, row, sum);
      if (!entry_is_kept(sum)) return;
    }
  }
  visit(row, sum, r == Complex(0.0, 0.0) ? 0.0 : loose);
}

// Sums runs of equal rows among n entries in row order (entry(k) the k-th)
// for visit_column_sums below.
template <typename Entry, typename Visit>
void sum_ordered_column(std::size_t n, const Entry& entry, Visit& visit, const RowQueries& queries) {
  for (std::size_t k = 0; k < n;) {
    const ColumnEntry& head = entry(k);
    const std::uint64_t row = head.row;
    CarriedSum exact = head.exact;
    CarriedSum rounded = head.rounded;
    double loose = head.loose;
    double inputs = head.inputs;
    std::uint64_t terms = head.terms;
    for (++k; k < n && entry(k).row == row; ++k) {
      exact.merge(entry(k).exact);
      rounded.merge(entry(k).rounded);
      loose += entry(k).loose;
      inputs += entry(k).inputs;
      terms += entry(k).terms;
    }
    settle_row(row, exact, rounded, terms == 1, loose, terms, inputs, visit, queries);
  }
}

// Orders one column's buffer (order_column), sums runs of equal rows in
// buffer order, refuses non-finite sums and calls visit(row, sum, size) for
// the sums of modulus above 2^-52 in ascending row order, leaving out a sum
// of several contributions that cancels to within their rounding (`size`
// and `queries`: settle_row).
template <typename Visit>
void visit_column_sums(std::vector<ColumnEntry>& buffer, std::vector<ColumnEntry>& scratch, Visit&& visit,
                       const RowQueries& queries = {}) {
  in_row_order(buffer, scratch,
               [&](const auto& entry) { sum_ordered_column(buffer.size(), entry, visit, queries); });
}

// The same for a column of plain entries, whose sums are exact as they are
// added: each sum, with a zero part made +0 as the carried sums of
// settle_row make it, is visited (size 0) when its modulus exceeds 2^-52.
template <typename Visit>
void visit_column_sums(std::vector<PlainEntry>& buffer, std::vector<PlainEntry>& scratch, Visit&& visit) {
  in_row_order(buffer, scratch, [&](const auto& entry) {
    const std::size_t n = buffer.size();
    for (std::size_t k = 0; k < n;) {
      const std::uint64_t row = entry(k).row;
      Complex sum = entry(k).value;
      for (++k; k < n && entry(k).row == row; ++k) sum += entry(k).value;
      sum += Complex(0.0, 0.0);
      if (entry_is_kept(sum)) visit(row, sum, 0.0);
    }
  });
}

// Appends one column's sums (visit_column_sums) to the chunk.
void flush_column(std::vector<ColumnEntry>& buffer, std::vector<ColumnEntry>& scratch, ColumnChunk& chunk,
                  const RowQueries& queries = {});
void flush_column(std::vector<PlainEntry>& buffer, std::vector<PlainEntry>& scratch, ColumnChunk& chunk);

// Refuses up front what cannot be held: the pointer array of the format and,
// for "dense", the full matrix.
void check_build_shape(std::uint64_t rows, std::uint64_t cols, MatrixFormat format);

// Reserves the chunk's arrays once for `columns_total` columns, from
// `entries` counted over `columns_sampled` sample columns.
void reserve_chunk(ColumnChunk& chunk, std::uint64_t entries, std::uint64_t columns_sampled,
                   std::uint64_t columns_total);

// Joins the chunks (in column order) into the requested format, with the dia
// band limit and the optional Hermiticity test; frees the chunks as it goes.
// The Hermiticity test spreads over the workers a build of `threads` would
// have (the answer does not depend on them).
Operator assemble(std::uint64_t rows, std::uint64_t cols, std::vector<ColumnChunk> chunks,
                  MatrixFormat format, bool hermiticity, std::size_t threads = 1);

// Worker count for a build of `cols` columns.
std::size_t build_threads(std::size_t requested, std::uint64_t cols) noexcept;

// The first entry, in column order, of a square csc matrix whose mirror
// breaks the Hermiticity test at the matrix's scale (its largest entry
// modulus); none when every pair passes.
struct UnmatchedEntry {
  std::uint64_t row;
  std::uint64_t col;
  double scale;
};
std::optional<UnmatchedEntry> first_unmatched_entry(const Operator& csc);

// The entry of a one-column chunk in `row`, if it holds one.
std::optional<Complex> chunk_entry(const ColumnChunk& chunk, std::uint64_t row) noexcept;

}  // namespace build_detail

// Builds the matrix of a sum of terms between a source basis (columns) and a
// target basis (rows) of the same type. The basis type supplies len, state,
// transition_orbit_size, index_transition and
// visit_preparsed_local_unreduced_transitions, plus the particle-sector test.
// The bases are borrowed and must outlive the builder.
template <typename Basis>
class OperatorBuilder {
 public:
  OperatorBuilder(const Basis& source, const Basis& target) : source_(&source), target_(&target) {}

  // Appends terms after those already held.
  OperatorBuilder terms(std::vector<OperatorSpec> more) && {
    if (terms_.empty()) {
      terms_ = std::move(more);
    } else {
      terms_.insert(terms_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return std::move(*this);
  }
  // Require a Hermitian result (default on).
  OperatorBuilder hermiticity(bool on) && {
    hermiticity_ = on;
    return std::move(*this);
  }
  // Require the sum to keep the particle sectors of both bases (default on).
  OperatorBuilder particle_conservation(bool on) && {
    particle_conservation_ = on;
    return std::move(*this);
  }
  // Require the sum to commute with every symmetry the basis reduces by
  // (default on). Checked only when source and target are the same basis;
  // an operator between two sectors is built unchecked.
  OperatorBuilder symmetry_compatibility(bool on) && {
    symmetry_compatibility_ = on;
    return std::move(*this);
  }
  // The terms are those of the named model component: a refusal naming a
  // term names the component with it.
  OperatorBuilder component(std::string name) && {
    component_ = std::move(name);
    return std::move(*this);
  }
  // Worker threads for the column walk; 0 (the default) uses one per CPU
  // this process may use. The result does not depend on it.
  OperatorBuilder threads(std::size_t count) && {
    threads_ = count;
    return std::move(*this);
  }

  const std::vector<OperatorSpec>& held_terms() const noexcept { return terms_; }
  bool checks_hermiticity() const noexcept { return hermiticity_; }
  bool checks_particle_conservation() const noexcept { return particle_conservation_; }
  bool checks_symmetry_compatibility() const noexcept { return symmetry_compatibility_; }

  // The operator with rows = target length and columns = source length.
  // InvalidSector "operator sum does not preserve the selected particle
  // sector", IncompatibleSymmetry "the terms do not commute with ..." (the
  // symmetry named), UnsupportedBackend for a dia layout that is not usefully banded
  // or cannot be held, NotHermitian, InvalidCoupling for a non-finite entry;
  // errors of the bases are passed on.
  Operator build(MatrixFormat format) &&;

  // The particle-sector and symmetry checks of `build` alone, with the same
  // errors, before anything is built.
  void verify() const;

  // A sample of `count` columns of the matrix `build` would make (no checks
  // run), for judging the build before it runs; nothing is sampled from
  // bases that call host code, whose callbacks run only for the build.
  ColumnSample sample(std::uint64_t count = 64) const;
  // The distinct diagonals of the matrix `build` would make, from a walk of
  // every column (no checks run); nothing for bases that call host code or
  // where a column's walk fails.
  std::optional<std::uint64_t> diagonals() const;

 private:
  // f(source, target) on the bases as one concrete family member where both
  // are the same one, else on the bases as they are.
  template <typename F>
  auto on_concrete_bases(F&& f) const;

  const Basis* source_;
  const Basis* target_;
  std::vector<OperatorSpec> terms_;
  bool hermiticity_ = true;
  bool particle_conservation_ = true;
  bool symmetry_compatibility_ = true;
  std::size_t threads_ = 0;
  std::string component_;
};

namespace build_detail {

// A coupling whose share of an entry cancels against others: its term's
// position and the coupling.
struct CancellingCoupling {
  std::size_t term;
  const Coupling* coupling;
};

// InvalidCoupling for the element (row, col) whose value left, `value`,
// the rounding of the coefficients to doubles may change by up to `bound`,
// naming the couplings that cancel there.
TalvoError coefficient_rounding_refusal(std::span<const OperatorSpec> terms,
                                        std::span<const CancellingCoupling> cancelling, std::uint64_t row,
                                        std::uint64_t col, Complex value, double bound);

// The walk of one column of the matrix of `terms` from `source` to
// `target` at a time, with the buffers it reuses from column to column. Both
// bases are concrete (or one family on both sides), so the visits and
// lookups below are direct calls. With `fast`, the columns are walked by it
// instead, with the same entries. The bases, terms and walk are borrowed.
template <typename Source, typename Target>
class ColumnWalk {
 public:
  ColumnWalk(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
             std::size_t couplings, const SpinHalfWalk* fast)
      : source_(source), target_(target), terms_(terms), fast_(fast),
        plain_(fast != nullptr && fast->plain_sums()) {
    if (plain_) {
      plain_buffer_.reserve(std::max<std::size_t>(couplings, 16));
    } else {
      buffer_.reserve(std::max<std::size_t>(couplings, 16));
    }
    // The letters of every term, split once.
    parsed_.reserve(terms.size());
    for (const OperatorSpec& term : terms) parsed_.push_back(term.preparsed());
    images_.resize(fast != nullptr ? fast->couplings() : 0);
  }

  // The entries of column j, neighbours of one row summed, in walk order.
  void walk(std::uint64_t j) {
    buffer_.clear();
    plain_buffer_.clear();
    column_ = j;
    parts_ready_ = false;
    emit(j);
  }

  // How many entries the last walk gave, before they are summed.
  std::size_t walked() const noexcept { return plain_ ? plain_buffer_.size() : buffer_.size(); }

  // Appends the walked column to `chunk` (flush_column).
  void flush(ColumnChunk& chunk) {
    if (plain_) {
      flush_column(plain_buffer_, plain_scratch_, chunk);
    } else {
      flush_column(buffer_, scratch_, chunk, queries());
    }
  }
  // Visits the entries of column j as `flush` would store them, storing
  // nothing, in row order (visit_column_sums): a row of a product summed
  // from them is summed as the stored row is, to the same bits.
  template <typename Visit>
  void visit_column(std::uint64_t j, Visit&& visit) {
    walk(j);
    if (plain_) {
      visit_column_sums(plain_buffer_, plain_scratch_, visit);
    } else {
      visit_column_sums(buffer_, scratch_, visit, queries());
    }
  }

 private:
  RowQueries queries() noexcept {
    return RowQueries{
        [](void* walk, std::uint64_t row) { return static_cast<ColumnWalk*>(walk)->row_parts(row); },
        [](void* walk, std::uint64_t row, Complex value) {
          return static_cast<ColumnWalk*>(walk)->judge_inputs(row, value);
        },
        this};
  }

  // Walks column j's contributions into add().
  void emit(std::uint64_t j) {
    const auto state = source_.state(j);
    if constexpr (std::is_same_v<Source, SpinBasis1D>) {
      if (plain_) {
        // Exact values whose sums are exact as they are added: a row's
        // neighbours are summed at once, the rest when the column is
        // flushed.
        fast_->for_each_image(static_cast<std::uint64_t>(state), [&](std::uint64_t row, Complex value, bool) {
          if (!plain_buffer_.empty() && plain_buffer_.back().row == row) {
            plain_buffer_.back().value += value;
          } else {
            plain_buffer_.push_back(PlainEntry{row, value});
          }
        });
        return;
      }
      if (fast_ != nullptr) {
        const std::size_t kept = fast_->column(static_cast<std::uint64_t>(state), images_);
        // Its values are the coefficients times signed powers of two (or i
        // times one), exact products but where they fall below the normal
        // range, with the coefficients' significant bits.
        for (std::size_t k = 0; k < kept; ++k) {
          const Complex value = images_[k].value;
          add(images_[k].row, value, formed_exactly(value), !short_value(value));
        }
        return;
      }
    }
    walk_general(j, [&](std::uint64_t row, Complex value, bool exact, const Coupling& coupling, std::size_t,
                        std::size_t, Complex) { add(row, value, exact, !short_value(coupling.coefficient)); });
  }

  // Calls f(row, value, exact, coupling, term, its position, factor) for
  // each contribution of column j in walk order: `factor` is what
  // multiplies the coupling's coefficient (the letters' amplitude times the
  // basis's factor) and `exact` tells whether the value is the product of
  // the coefficient and that factor without rounding: the amplitude and
  // the factor are exact values (signed powers of two or small integers,
  // not a phase or a square root of 2) and neither product rounds.
  template <typename F>
  void walk_general(std::uint64_t j, F&& f) {
    const auto state = source_.state(j);
    const std::uint64_t orbit = source_.transition_orbit_size(state);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const PreparsedTerm& term = parsed_[t];
      const std::vector<Coupling>& couplings = terms_[t].couplings();
      for (std::size_t c = 0; c < couplings.size(); ++c) {
        const Coupling& coupling = couplings[c];
        const Complex coefficient = coupling.coefficient;
        source_.visit_preparsed_local_unreduced_transitions(
            state, term, Sites(coupling.sites), [&](const auto& produced, Complex amplitude) {
              const auto placed = target_.index_transition(produced, orbit);
              if (!placed) return;
              const Complex scaled = amplitude * coefficient;
              f(placed->index, scaled * placed->factor,
                short_value(amplitude) && short_value(placed->factor) && product_exact(amplitude, coefficient) &&
                    product_exact(scaled, placed->factor),
                coupling, t, c, amplitude * placed->factor);
            });
      }
    }
  }

  // Whether a value of the fast walk is its exact product: it is unless it
  // fell below the normal range.
  [[gnu::always_inline]] static bool formed_exactly(Complex value) noexcept {
    return significant_bits(value.real()) <= 53 && significant_bits(value.imag()) <= 53;
  }

  // Adds an entry to the buffer: neighbours of one row are summed at once, in
  // buffer order. `exact`: the value is its product without rounding;
  // `rounded_input`: its coefficient may be a rounded decimal.
  [[gnu::always_inline]] void add(std::uint64_t row, Complex value, bool exact, bool rounded_input) {
    const double input = rounded_input ? entry_size(value) : 0.0;
    if (!buffer_.empty() && buffer_.back().row == row) {
      ColumnEntry& last = buffer_.back();
      if (exact) {
        last.exact.add(value);
      } else {
        last.rounded.add(value);
        last.loose += entry_size(value);
      }
      last.inputs += input;
      ++last.terms;
    } else if (exact) {
      buffer_.push_back(ColumnEntry{row, CarriedSum{value}, CarriedSum{}, 0.0, 1, input});
    } else {
      buffer_.push_back(ColumnEntry{row, CarriedSum{}, CarriedSum{value}, entry_size(value), 1, input});
    }
  }

  // A contribution met by the second walk of a column.
  struct Part {
    std::uint64_t row;
    Complex value;
    Complex factor;  // what multiplies the coefficient
    const Coupling* coupling;
    std::size_t term;
    bool exact;
  };

  // The walked column's contributions by row, from a second, general walk
  // that keeps each apart with its coupling; a column rarely needs it (a
  // row whose sums cancel past what the first walk's carried sums hold).
  void collect() {
    if (parts_ready_) return;
    parts_.clear();
    walk_general(column_, [&](std::uint64_t row, Complex value, bool exact, const Coupling& coupling, std::size_t t,
                              std::size_t, Complex factor) {
      parts_.push_back(Part{row, value, factor, &coupling, t, exact});
    });
    std::stable_sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) { return a.row < b.row; });
    parts_ready_ = true;
  }

  // The walked column's contributions to `row` (collect).
  std::span<const Part> row_of_parts(std::uint64_t row) {
    collect();
    const auto first = std::lower_bound(parts_.begin(), parts_.end(), row,
                                        [](const Part& a, std::uint64_t r) { return a.row < r; });
    const auto last = std::upper_bound(first, parts_.end(), row,
                                       [](std::uint64_t r, const Part& a) { return r < a.row; });
    return {parts_.data() + (first - parts_.begin()), static_cast<std::size_t>(last - first)};
  }

  // RowParts of `row` in the walked column.
  RowParts row_parts(std::uint64_t row) {
    const std::span<const Part> parts = row_of_parts(row);
    RowParts out;
    for (const bool exact : {true, false}) {
      double sums[2];
      for (const bool imaginary : {false, true}) {
        summands_.clear();
        for (const Part& part : parts)
          if (part.exact == exact) summands_.push_back(imaginary ? part.value.imag() : part.value.real());
        sums[imaginary ? 1 : 0] = exact_sum(summands_, partials_);
      }
      (exact ? out.exact : out.rounded) = Complex(sums[0], sums[1]);
    }
    rounded_values_.clear();
    for (const Part& part : parts)
      if (!part.exact) rounded_values_.push_back(part.value);
    out.loose = talvo::paired_size(rounded_values_, summands_);
    return out;
  }

  // `value`, the settled entry of `row` in the walked column, with each
  // part that lies within what rounding the coefficients to doubles may
  // change it by made 0 where it is the rounding of the cancelling
  // couplings alone (no contribution lies within that rounding) or at most
  // 2^-52, and refused where a contribution within it would be erased
  // (RowQueries::inputs). That rounding is half an ulp of each
  // coefficient that may be a rounded decimal (short_value) times its net
  // factor on the entry, couplings of one coefficient and its negation
  // taken together (the same decimal rounds alike, so exact negations leave
  // no rounding between them). The real and the imaginary part each have
  // their own: a coefficient's real rounding moves the real part by its
  // net factor's real part and the imaginary part by its imaginary part,
  // and the other way round, so a part no rounded coefficient reaches is
  // never judged by the rounding of the other.
  Complex judge_inputs(std::uint64_t row, Complex value) {
    const std::span<const Part> parts = row_of_parts(row);
    inputs_.clear();
    for (const Part& part : parts) {
      const Complex c = part.coupling->coefficient;
      const double real_half_ulp = decimal_rounding(c.real());
      const double imaginary_half_ulp = decimal_rounding(c.imag());
      if (real_half_ulp == 0.0 && imaginary_half_ulp == 0.0) continue;
      const bool flip = c.real() < 0.0 || (c.real() == 0.0 && c.imag() < 0.0);
      inputs_.push_back(
          InputShare{flip ? -c : c, flip ? -part.factor : part.factor, real_half_ulp, imaginary_half_ulp});
    }
    std::sort(inputs_.begin(), inputs_.end(), [](const InputShare& a, const InputShare& b) {
      return a.coefficient.real() < b.coefficient.real() ||
             (a.coefficient.real() == b.coefficient.real() && a.coefficient.imag() < b.coefficient.imag());
    });
    // bounds[0] of the real part, bounds[1] of the imaginary part.
    double bounds[2] = {0.0, 0.0};
    for (std::size_t k = 0; k < inputs_.size();) {
      Complex net(0.0, 0.0);
      const InputShare& head = inputs_[k];
      for (; k < inputs_.size() && inputs_[k].coefficient == head.coefficient; ++k) net += inputs_[k].factor;
      bounds[0] += head.real_half_ulp * std::fabs(net.real()) + head.imaginary_half_ulp * std::fabs(net.imag());
      bounds[1] += head.real_half_ulp * std::fabs(net.imag()) + head.imaginary_half_ulp * std::fabs(net.real());
    }
    bounds[0] *= 1.0 + 0x1p-40;
    bounds[1] *= 1.0 + 0x1p-40;
    const auto component = [](Complex z, int which) { return which == 0 ? z.real() : z.imag(); };
    bool decided[2] = {false, false};
    double bound = 0.0;
    for (const int which : {0, 1}) {
      const double part = component(value, which);
      if (part == 0.0 || !(std::fabs(part) <= bounds[which])) continue;
      // A contribution within that rounding lies beside the cancellation,
      // and a value left with it is decided by rounding; without one, the
      // value left is the rounding of the cancelling couplings alone.
      const bool beside = std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
        const double share = component(p.value, which);
        return share != 0.0 && std::fabs(share) <= bounds[which];
      });
      if (!beside || std::fabs(part) <= kZeroTolerance) {
        if (which == 0)
          value.real(0.0);
        else
          value.imag(0.0);
        continue;
      }
      decided[which] = true;
      bound = std::max(bound, bounds[which]);
    }
    if (!decided[0] && !decided[1]) return value;
    // The couplings that cancel: those whose share of a decided part
    // exceeds what is left of it.
    std::vector<CancellingCoupling> named;
    for (const Part& part : parts) {
      const bool cancels = (decided[0] && std::fabs(part.value.real()) > std::fabs(value.real())) ||
                           (decided[1] && std::fabs(part.value.imag()) > std::fabs(value.imag()));
      if (!cancels) continue;
      const bool seen = std::any_of(named.begin(), named.end(), [&](const CancellingCoupling& n) {
        return n.coupling == part.coupling;
      });
      if (!seen) named.push_back(CancellingCoupling{part.term, part.coupling});
    }
    throw coefficient_rounding_refusal(terms_, named, row, column_, value, bound);
  }

  // A share of an entry from a coefficient that may be a rounded decimal:
  // the coefficient with its sign chosen (first nonzero part positive),
  // the factor it multiplies with that sign, and half an ulp of each of
  // its parts.
  struct InputShare {
    Complex coefficient;
    Complex factor;
    double real_half_ulp;
    double imaginary_half_ulp;
  };

  const Source& source_;
  const Target& target_;
  std::span<const OperatorSpec> terms_;
  const SpinHalfWalk* fast_;
  // Whether the fast walk's columns are summed as plain entries.
  bool plain_;
  std::uint64_t column_ = 0;
  bool parts_ready_ = false;
  std::vector<Part> parts_;
  std::vector<double> summands_;
  std::vector<double> partials_;
  std::vector<Complex> rounded_values_;
  std::vector<InputShare> inputs_;
  std::vector<PreparsedTerm> parsed_;
  std::vector<SpinHalfWalk::Image> images_;
  std::vector<ColumnEntry> buffer_;
  std::vector<ColumnEntry> scratch_;
  std::vector<PlainEntry> plain_buffer_;
  std::vector<PlainEntry> plain_scratch_;
};

// Builds columns [first, last) of the matrix of `terms` from `source` to
// `target` into `chunk`, walked as ColumnWalk walks them.
template <typename Source, typename Target>
void build_columns(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                   std::uint64_t first, std::uint64_t last, std::size_t couplings, bool sample,
                   const SpinHalfWalk* fast, ColumnChunk& chunk) {
  chunk =
      ColumnChunk::compact(IndexArray::fits_narrow(source.len()) && IndexArray::fits_narrow(target.len()));
  chunk.first = first;
  chunk.counts.reserve(last - first);
  ColumnWalk<Source, Target> walk(source, target, terms, couplings, fast);

  // Size the chunk once from columns spread over its range (the first
  // columns of a sector are often far from typical). A failing sample is
  // left to the walk below, which meets the errors in column order.
  constexpr std::uint64_t kSampleColumns = 64;
  const std::uint64_t span = last - first;
  if (sample && span > 4 * kSampleColumns) {
    std::uint64_t sampled_entries = 0;
    std::uint64_t sampled = 0;
    try {
      for (std::uint64_t k = 0; k < kSampleColumns; ++k) {
        walk.walk(first + span / (2 * kSampleColumns) + (span * k) / kSampleColumns);
        sampled_entries += walk.walked();
        ++sampled;
      }
    } catch (const TalvoError&) {}
    reserve_chunk(chunk, sampled_entries, sampled, span);
  }

  for (std::uint64_t j = first; j < last; ++j) {
    walk.walk(j);
    walk.flush(chunk);
  }
}

// Walks `count` columns spread over [0, cols) (all of them when there are
// no more) as a build would, without keeping them: the k-th at the
// fractional part of k times the golden ratio, so that the columns differ in
// every digit of their index and meet the diagonals of every site. A column
// whose walk fails ends the sample: the build meets the error itself.
template <typename Source, typename Target>
ColumnSample sample_columns(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                            std::uint64_t cols, std::uint64_t count) {
  ColumnSample sample;
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  const std::uint64_t taken = std::min(cols, count);
  std::vector<std::int64_t> offsets;
  ColumnChunk chunk;
  for (std::uint64_t k = 0; k < taken; ++k) {
    constexpr long double kGolden = 0.6180339887498948482L;
    const long double at = (static_cast<long double>(k) + 0.5L) * kGolden;
    const std::uint64_t j =
        taken == cols ? k : std::min(cols - 1, static_cast<std::uint64_t>((at - std::floor(at)) * cols));
    try {
      build_columns(source, target, terms, j, j + 1, couplings, false, nullptr, chunk);
    } catch (const TalvoError&) {
      break;
    }
    ++sample.columns;
    sample.entries += chunk.size();
    sample.complex = sample.complex || chunk.complex;
    for (std::size_t p = 0; p < chunk.size(); ++p) {
      const std::uint64_t row = chunk.narrow ? chunk.narrow_rows[p] : chunk.rows[p];
      offsets.push_back(static_cast<std::int64_t>(row - j));
    }
  }
  std::sort(offsets.begin(), offsets.end());
  sample.diagonals =
      static_cast<std::uint64_t>(std::unique(offsets.begin(), offsets.end()) - offsets.begin());
  return sample;
}

// The entries the columns of the matrix `terms` make hold before any merge
// (at least what a build stores), from a walk of a block of columns at a
// time that keeps only the block; a column's walk throws what the build
// would.
template <typename Source, typename Target>
std::uint64_t count_entries(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                            std::uint64_t cols) {
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  constexpr std::uint64_t kBlock = 4096;
  std::uint64_t entries = 0;
  ColumnChunk chunk;
  for (std::uint64_t first = 0; first < cols; first += kBlock) {
    build_columns(source, target, terms, first, std::min(cols, first + kBlock), couplings, false, nullptr, chunk);
    entries += chunk.size();
  }
  return entries;
}

// The distinct diagonals (row - column offsets) of the matrix `terms` make,
// from a walk of every column that keeps only a mark per offset; nothing
// when a column's walk fails (the build meets the error itself).
template <typename Source, typename Target>
std::optional<std::uint64_t> count_diagonals(const Source& source, const Target& target,
                                             std::span<const OperatorSpec> terms, std::uint64_t rows,
                                             std::uint64_t cols) {
  if (rows == 0 || cols == 0) return std::uint64_t{0};
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  // Offsets row - col shifted by cols - 1 into [0, rows + cols - 1).
  std::vector<bool> seen(rows + cols - 1, false);
  std::uint64_t distinct = 0;
  constexpr std::uint64_t kBlock = 4096;
  ColumnChunk chunk;
  for (std::uint64_t first = 0; first < cols; first += kBlock) {
    const std::uint64_t last = std::min(cols, first + kBlock);
    try {
      build_columns(source, target, terms, first, last, couplings, false, nullptr, chunk);
    } catch (const TalvoError&) {
      return std::nullopt;
    }
    // The chunk's entries come column by column, counted per column.
    std::size_t p = 0;
    for (std::uint64_t k = 0; k < chunk.counts.size(); ++k) {
      const std::uint64_t column = first + k;
      for (std::uint64_t e = 0; e < chunk.counts[k]; ++e, ++p) {
        const std::uint64_t row = chunk.narrow ? chunk.narrow_rows[p] : chunk.rows[p];
        const std::uint64_t slot = row + (cols - 1) - column;
        if (!seen[slot]) {
          seen[slot] = true;
          ++distinct;
        }
      }
    }
  }
  return distinct;
}

// Runs `columns` over [0, cols) split into chunks, on up to `threads`
// workers; the chunks come back in column order. The callback is called once
// per chunk. The error of the lowest failing chunk is rethrown (the one a
// single thread meets first).
std::vector<ColumnChunk> run_column_chunks(
    std::uint64_t cols, std::size_t threads,
    const std::function<void(std::uint64_t, std::uint64_t, ColumnChunk&)>& columns);

template <typename Source, typename Target>
Operator build_matrix(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                      std::uint64_t rows, std::uint64_t cols, MatrixFormat format, bool hermiticity,
                      std::size_t threads);

// The coupling a NotHermitian refusal names for the entry (row, col) that
// breaks the test at `scale`: the first coupling (in term order) whose share
// of the entry is not met by a share of the mirror entry (a diagonal share:
// not real), and where it breaks; none when every share is met.
struct NonHermitianCulprit {
  std::size_t term = 0;
  const Coupling* coupling = nullptr;
  std::string where;
  // The mirror entry's unmatched share from another coupling, when there is
  // one: the mirror exists with the wrong value. `needed` is the coefficient
  // that makes that share the conjugate of the culprit's.
  struct Mirror {
    std::size_t term = 0;
    const Coupling* coupling = nullptr;
    Complex needed;
    // The coefficient that makes the whole element its mirror's conjugate
    // (a real diagonal element) with the other shares as they are, where
    // pairing the two shares alone does not.
    std::optional<Complex> element_needed;
  };
  std::optional<Mirror> mirror;
  // Where it breaks, without the mirror's description.
  std::string plain_where;
  // A whole term whose couplings, all of coefficient `from`, become the
  // culprit's conjugates with coefficient `to`: named where the mirror's
  // change does not pair the element with the sum's symmetries kept, and
  // this one does.
  struct Conjugates {
    std::size_t term = 0;
    Complex from;
    Complex to;
  };
  std::optional<Conjugates> conjugates;
  // The remedy the refusal gives, each followed literally (settle_remedy):
  // the culprit's own coefficient made real (its term's, where its
  // couplings share one), the mirror's coupling given `mirror->needed`
  // (with `mirror_term` also its whole term), the mirror's whole term given
  // it, another term given the conjugates, or no coupling named (nothing
  // found that is followed).
  enum class Remedy { Unsettled, OwnReal, MirrorCoupling, MirrorTerm, Conjugates, Element };
  Remedy remedy = Remedy::Unsettled;
  bool mirror_term = false;
};

// The coefficient that makes a share of value `other`, from a coupling of
// coefficient `other_coefficient`, the conjugate of a share of value `value`
// from one of coefficient `coefficient`: conj(coefficient) when the two
// couplings' matrix elements are conjugate, as a term and its written
// conjugate's are.
Complex conjugating_coefficient(Complex value, Complex coefficient, Complex other, Complex other_coefficient);

// The coefficient that turns a share `value`, from a coupling of
// coefficient `coefficient`, into `wanted` (on the diagonal the conjugate
// of the rest of the element, which makes it real); absent when the share
// is zero.
std::optional<Complex> element_coefficient(Complex wanted, Complex value, Complex coefficient);

template <typename Source, typename Target>
std::optional<NonHermitianCulprit> non_hermitian_culprit(const Source& source, const Target& target,
                                                         std::span<const OperatorSpec> terms, std::uint64_t row,
                                                         std::uint64_t col, double scale) {
  struct Share {
    std::size_t term;
    const Coupling* coupling;
    Complex value;
    bool matched = false;
  };
  std::vector<Share> shares, mirrors;  // in coupling order
  const auto total = [](const std::vector<Share>& list) {
    Complex sum(0.0, 0.0);
    for (const Share& s : list) sum += s.value;
    return sum;
  };
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const Coupling& coupling : terms[t].couplings()) {
      const OperatorSpec alone = OperatorSpec::from_product(terms[t].product(), {coupling});
      const std::span<const OperatorSpec> one(&alone, 1);
      ColumnChunk chunk;
      build_columns(source, target, one, col, col + 1, 1, false, nullptr, chunk);
      if (const auto v = chunk_entry(chunk, row)) shares.push_back({t, &coupling, *v});
      if (row == col) continue;
      build_columns(source, target, one, row, row + 1, 1, false, nullptr, chunk);
      if (const auto w = chunk_entry(chunk, col)) mirrors.push_back({t, &coupling, *w});
    }
  }
  const Share* culprit = nullptr;
  std::string where;
  std::optional<NonHermitianCulprit::Mirror> mirror;
  if (row == col) {
    // A real share stands alone; others pair with a conjugate share (the
    // phases of a sector's orbit split one real element into such pairs).
    for (std::size_t i = 0; i < shares.size(); ++i) {
      Share& s = shares[i];
      if (s.matched) continue;
      s.matched = hermitian_pair_within_at(s.value, s.value, kHermitianTolerance, scale);
      for (std::size_t k = i + 1; k < shares.size() && !s.matched; ++k) {
        if (!shares[k].matched && hermitian_pair_within_at(s.value, shares[k].value, kHermitianTolerance, scale))
          s.matched = shares[k].matched = true;
      }
      if (!s.matched) {
        culprit = &s;
        where = "its diagonal element at basis state " + std::to_string(row) + " is not real";
        // A later unmatched share of another coupling is the mirror with a
        // value that is not the conjugate, where both carry a phase that is
        // not their coefficient's (a sector's phases make a hop and its
        // mirror meet on the diagonal); a term that is its own conjugate
        // meets the diagonal with a real element.
        const auto phased = [](const Share& share) {
          const Complex element = share.value / share.coupling->coefficient;
          return std::abs(element.imag()) > 1e-12 * std::abs(element);
        };
        for (std::size_t k = i + 1; k < shares.size() && phased(s); ++k) {
          const Share& other = shares[k];
          if (other.matched || other.coupling == s.coupling || other.value == Complex{} || !phased(other)) continue;
          mirror = NonHermitianCulprit::Mirror{
              other.term, other.coupling,
              conjugating_coefficient(s.value, s.coupling->coefficient, other.value, other.coupling->coefficient),
              element_coefficient(std::conj(total(shares) - other.value), other.value,
                                  other.coupling->coefficient)};
          where = "its diagonal element at basis state " + std::to_string(row) + ", not real,";
          break;
        }
        break;
      }
    }
  } else {
    for (Share& s : shares) {
      for (Share& m : mirrors) {
        if (!m.matched && hermitian_pair_within_at(s.value, m.value, kHermitianTolerance, scale)) {
          s.matched = m.matched = true;
          break;
        }
      }
    }
    // The first unmatched share of either entry, in coupling order.
    auto first_unmatched = [](const std::vector<Share>& list) -> const Share* {
      for (const Share& s : list)
        if (!s.matched) return &s;
      return nullptr;
    };
    const Share* a = first_unmatched(shares);
    const Share* b = first_unmatched(mirrors);
    const bool mirror_first = b != nullptr && (a == nullptr || b->term < a->term ||
                                               (b->term == a->term && b->coupling < a->coupling));
    culprit = mirror_first ? b : a;
    const std::uint64_t from = mirror_first ? row : col;
    const std::uint64_t to = mirror_first ? col : row;
    where = "its element between basis states " + std::to_string(to) + " and " + std::to_string(from);
    // The other entry's first unmatched share, from another coupling: the
    // mirror is there with a value that is not the conjugate.
    const Share* other = mirror_first ? a : b;
    if (culprit != nullptr && other != nullptr && other->coupling != culprit->coupling &&
        other->value != Complex{}) {
      // The other entry's share w becomes w' = conj(X) - (Y - w), X the
      // culprit's entry and Y the other's.
      const std::vector<Share>& own = mirror_first ? mirrors : shares;
      const std::vector<Share>& theirs = mirror_first ? shares : mirrors;
      mirror = NonHermitianCulprit::Mirror{
          other->term, other->coupling,
          conjugating_coefficient(culprit->value, culprit->coupling->coefficient, other->value,
                                  other->coupling->coefficient),
          element_coefficient(std::conj(total(own)) - (total(theirs) - other->value), other->value,
                              other->coupling->coefficient)};
    } else {
      where += " has no conjugate mirror";
    }
  }
  if (culprit == nullptr) return std::nullopt;
  // Rounding of the quotients aside, the element's coefficient is the
  // shares' or the written conjugate's where it is either.
  if (mirror && mirror->element_needed) {
    for (const Complex near : {mirror->needed, std::conj(culprit->coupling->coefficient)})
      if (std::abs(*mirror->element_needed - near) <= 1e-12 * std::abs(near)) mirror->element_needed = near;
  }
  std::string plain = row == col ? "its diagonal element at basis state " + std::to_string(row) + " is not real"
                                 : where.substr(0, where.find(" has no conjugate mirror")) +
                                       " is not its mirror's conjugate";
  return NonHermitianCulprit{culprit->term, culprit->coupling, std::move(where), mirror, std::move(plain), {}};
}

// Whether the sum keeps the symmetries the basis reduces by (true for a
// basis without them or whose terms cannot be read: a user basis's maps
// are the host's).
template <typename Basis>
bool terms_keep_symmetries(const Basis& basis, std::span<const OperatorSpec> terms) {
  if constexpr (requires { term_check_plan(basis); } && !std::is_same_v<Basis, GeneralBasis<UserBasis>>) {
    const std::optional<TermCheckPlan> plan = term_check_plan(basis);
    return !plan || terms_commute_on(*plan, terms);
  } else {
    return true;
  }
}

// The terms with coupling `coupling` of term `term` (every coupling of it
// when null) given the coefficient `to`.
std::vector<OperatorSpec> terms_with_coefficient(std::span<const OperatorSpec> terms, std::size_t term,
                                                 const Coupling* coupling, Complex to);

// Settles the remedy of a culprit of the element (row, col): a change is
// followed when, made literally, the element meets its mirror's conjugate at
// `scale` and the sum keeps the basis's symmetries where it kept them. Only
// a followed change is named. A culprit that is its own conjugate
// (`own_conjugate`) is first made real (its whole term, where the term's
// couplings share one coefficient). Then the mirror's coupling, given the
// coefficient that pairs the two shares and else the one that pairs the
// whole element; then each other term whose couplings share one
// coefficient, as many as the culprit's term has that share one, given the
// conjugate of the culprit's (also where no mirror was met: a sector's
// phases may hide it); then the mirror's whole term, given either of the
// mirror's coefficients. Where none is followed no coupling is named
// (Remedy::Element).
template <typename Source, typename Target>
void settle_remedy(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                   NonHermitianCulprit& culprit, std::uint64_t row, std::uint64_t col, double scale,
                   bool own_conjugate) {
  using Remedy = NonHermitianCulprit::Remedy;
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  const bool symmetric = terms_keep_symmetries(source, terms);
  ColumnChunk chunk;
  const auto followed = [&](std::size_t term, const Coupling* coupling, Complex to) {
    const std::vector<OperatorSpec> changed = terms_with_coefficient(terms, term, coupling, to);
    const std::span<const OperatorSpec> view(changed);
    build_columns(source, target, view, col, col + 1, couplings, false, nullptr, chunk);
    const Complex value = chunk_entry(chunk, row).value_or(Complex(0.0, 0.0));
    Complex reflected = value;
    if (row != col) {
      build_columns(source, target, view, row, row + 1, couplings, false, nullptr, chunk);
      reflected = chunk_entry(chunk, col).value_or(Complex(0.0, 0.0));
    }
    if (!hermitian_pair_within_at(value, reflected, kHermitianTolerance, scale)) return false;
    return !symmetric || terms_keep_symmetries(source, view);
  };
  const auto uniform = [&](std::size_t t) -> std::optional<Complex> {
    const auto& list = terms[t].couplings();
    if (list.empty()) return std::nullopt;
    for (const Coupling& c : list)
      if (c.coefficient != list.front().coefficient) return std::nullopt;
    return list.front().coefficient;
  };
  const std::optional<Complex> own = uniform(culprit.term);
  if (own_conjugate) {
    const Complex real(culprit.coupling->coefficient.real(), 0.0);
    const bool whole = own && terms[culprit.term].couplings().size() > 1;
    if (followed(culprit.term, whole ? nullptr : culprit.coupling, real)) {
      culprit.remedy = Remedy::OwnReal;
      return;
    }
  }
  if (culprit.mirror) {
    NonHermitianCulprit::Mirror& mirror = *culprit.mirror;
    std::vector<Complex> candidates{mirror.needed};
    if (mirror.element_needed && *mirror.element_needed != mirror.needed)
      candidates.push_back(*mirror.element_needed);
    const bool whole = mirror.term != culprit.term && uniform(mirror.term).has_value();
    for (const Complex to : candidates) {
      if (!followed(mirror.term, mirror.coupling, to)) continue;
      mirror.needed = to;
      culprit.remedy = Remedy::MirrorCoupling;
      culprit.mirror_term = whole && followed(mirror.term, nullptr, to);
      return;
    }
  }
  culprit.remedy = Remedy::Element;
  if (own) {
    const Complex to = std::conj(*own);
    const std::size_t count = terms[culprit.term].couplings().size();
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::optional<Complex> from = uniform(t);
      if (t == culprit.term || !from || *from == to || terms[t].couplings().size() != count) continue;
      if (followed(t, nullptr, to)) {
        culprit.conjugates = NonHermitianCulprit::Conjugates{t, *from, to};
        culprit.remedy = Remedy::Conjugates;
        return;
      }
    }
  }
  if (!culprit.mirror) return;
  NonHermitianCulprit::Mirror& mirror = *culprit.mirror;
  if (mirror.term == culprit.term || !uniform(mirror.term)) return;
  for (const std::optional<Complex> to : {std::optional<Complex>(mirror.needed), mirror.element_needed}) {
    if (!to || !followed(mirror.term, nullptr, *to)) continue;
    mirror.needed = *to;
    culprit.remedy = Remedy::MirrorTerm;
    return;
  }
}

// The NotHermitian refusal naming a culprit; `own_conjugate`: its coupling
// is Hermitian on the basis with coefficient 1, so adding the conjugate term
// would only double its real part and the remedy is a real coefficient.
TalvoError not_hermitian_refusal(std::span<const OperatorSpec> terms, const NonHermitianCulprit& culprit,
                                 bool own_conjugate);

// NotHermitian naming the first coupling (in term order) whose share of
// the first entry that breaks the test is not met by a share of the mirror
// entry (a diagonal share: not real). Runs only once a build failed the
// test: it builds the matrix again without the test to find the entry, then
// two columns per coupling to find the shares. Without such a coupling the
// text stays the plain one.
template <typename Source, typename Target>
[[noreturn]] void throw_not_hermitian(const Source& source, const Target& target,
                                      std::span<const OperatorSpec> terms, std::uint64_t n,
                                      std::size_t threads) {
  const Operator whole = build_matrix(source, target, terms, n, n, MatrixFormat::Csc, false, threads);
  const auto entry = first_unmatched_entry(whole);
  if (!entry) throw TalvoError::not_hermitian();
  const auto [row, col, scale] = *entry;
  std::optional<NonHermitianCulprit> culprit = non_hermitian_culprit(source, target, terms, row, col, scale);
  if (!culprit) throw TalvoError::not_hermitian();
  // A coupling that is Hermitian on this basis with coefficient 1 is its
  // own conjugate: adding "the conjugate term" would only double its real
  // part, so the remedy is a real coefficient.
  const Coupling& named = *culprit->coupling;
  bool own_conjugate = false;
  if (named.coefficient.imag() != 0.0) {
    const OperatorSpec unit =
        OperatorSpec::from_product(terms[culprit->term].product(), {Coupling{named.sites, Complex(1.0, 0.0)}});
    own_conjugate = !first_unmatched_entry(
        build_matrix(source, target, std::span<const OperatorSpec>(&unit, 1), n, n, MatrixFormat::Csc, false,
                     threads));
  }
  settle_remedy(source, target, terms, *culprit, row, col, scale, own_conjugate);
  throw not_hermitian_refusal(terms, *culprit, own_conjugate);
}

template <typename Source, typename Target>
Operator build_matrix(const Source& source, const Target& target, std::span<const OperatorSpec> terms,
                      std::uint64_t rows, std::uint64_t cols, MatrixFormat format, bool hermiticity,
                      std::size_t threads) {
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  // Host callbacks run on the calling thread only, and once per visit: no
  // workers and no sampling walk.
  const bool host = calls_host_code(source) || calls_host_code(target);
  std::optional<SpinHalfWalk> fast;
  if constexpr (std::is_same_v<Source, SpinBasis1D> && std::is_same_v<Target, SpinBasis1D>) {
    if (spin_half_walk_enabled()) fast = SpinHalfWalk::compile(source, target, terms);
  }
  const SpinHalfWalk* walk = fast ? &*fast : nullptr;
  std::vector<ColumnChunk> chunks = run_column_chunks(
      cols, host ? 1 : threads, [&](std::uint64_t first, std::uint64_t last, ColumnChunk& chunk) {
        build_columns(source, target, terms, first, last, couplings, !host, walk, chunk);
      });
  if (!hermiticity || rows != cols)
    return assemble(rows, cols, std::move(chunks), format, hermiticity, host ? 1 : threads);
  try {
    return assemble(rows, cols, std::move(chunks), format, true, host ? 1 : threads);
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::NotHermitian) throw;
  }
  throw_not_hermitian(source, target, terms, rows, threads);
}

}  // namespace build_detail

// Families of bases (PackedBasis, WidePackedBasis) offer visit(f), which
// calls f once with the concrete basis.
template <typename Basis>
concept BasisFamily = requires(const Basis& b) {
  b.visit([](const auto&) { return 0; });
};

// InvalidSector "operator sum does not preserve the selected particle
// sector", naming the first term and coupling that holds a part the sum
// leaves over (so leaves it alone, uncancelled), and
// what to do (a term of a model component by its position there and the
// component's name). Only the failing path looks for them.
// The advice for a coupling whose sites another coupling of the sum names
// in another order (the first such, in term order, that `leaves` the sector
// alone as well, so that their parts might cancel if written in one order),
// whose parts the particle check judges apart: ": term u, ... names the
// same sites in another order, ...: write both couplings in one site
// order,". Empty when there is none.
std::string other_site_order_advice(std::span<const OperatorSpec> terms, const Coupling& coupling,
                                    const std::function<bool(std::size_t, const Coupling&)>& leaves);

template <typename Basis>
[[noreturn]] void throw_sector_not_preserved(const Basis& basis, std::span<const OperatorSpec> terms,
                                             std::string_view component = {}) {
  std::string culprit;
  std::string order;
  const auto leaves = [&](std::size_t t, const Coupling& coupling) {
    const OperatorSpec alone = OperatorSpec::from_product(terms[t].product(), {coupling});
    return !operator_sum_preserves_particle_sector(basis, std::span<const OperatorSpec>(&alone, 1));
  };
  const auto name = [&](std::size_t t, const Coupling& coupling) {
    culprit = "; the first term that leaves it is term " + std::to_string(t) +
              (component.empty() ? std::string() : " of component " + quoted_text(component)) + ", " +
              describe_coupling(terms[t], coupling);
    order = other_site_order_advice(terms, coupling, leaves);
  };
  // The first coupling that holds a part the sum leaves over; else the
  // first that leaves the sector alone.
  if (const auto first = first_coupling_leaving_sector(basis, terms)) {
    name(first->first, terms[first->first].couplings()[first->second]);
  }
  for (std::size_t t = 0; t < terms.size() && culprit.empty(); ++t) {
    for (const Coupling& coupling : terms[t].couplings()) {
      if (leaves(t, coupling)) {
        name(t, coupling);
        break;
      }
    }
  }
  throw TalvoError::invalid_sector(
      "operator sum does not preserve the selected particle sector" + culprit + (order.empty() ? ":" : order) +
      " drop the sector from the basis request (`up`, `up_sectors`, `particles`, `particles_up`, "
      "`particles_down`, `particle_sectors`, `total_excitations`), or " +
      std::string(kParticleCheckAdvice));
}

template <typename Basis>
void OperatorBuilder<Basis>::verify() const {
  const std::span<const OperatorSpec> view(terms_);
  if (particle_conservation_) {
    for (const Basis* basis : {source_, target_}) {
      if (!operator_sum_preserves_particle_sector(*basis, view)) throw_sector_not_preserved(*basis, view, component_);
    }
  }
  if constexpr (requires { term_check_plan(*source_); }) {
    if (symmetry_compatibility_ && source_ == target_) require_symmetry_compatible(*source_, view);
  }
}

template <typename Basis>
template <typename F>
auto OperatorBuilder<Basis>::on_concrete_bases(F&& f) const {
  const Basis& source = *source_;
  const Basis& target = *target_;
  using Result = decltype(f(source, target));
  if constexpr (BasisFamily<Basis>) {
    return source.visit([&](const auto& s) -> Result {
      return target.visit([&](const auto& t) -> Result {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::decay_t<decltype(t)>>) {
          return f(s, t);
        } else {
          return f(source, target);
        }
      });
    });
  } else {
    return f(source, target);
  }
}

template <typename Basis>
ColumnSample OperatorBuilder<Basis>::sample(std::uint64_t count) const {
  if (calls_host_code(*source_) || calls_host_code(*target_)) return {};
  const std::span<const OperatorSpec> view(terms_);
  const std::uint64_t cols = source_->len();
  return on_concrete_bases([&](const auto& source, const auto& target) {
    return build_detail::sample_columns(source, target, view, cols, count);
  });
}

template <typename Basis>
std::optional<std::uint64_t> OperatorBuilder<Basis>::diagonals() const {
  if (calls_host_code(*source_) || calls_host_code(*target_)) return std::nullopt;
  const std::span<const OperatorSpec> view(terms_);
  const std::uint64_t rows = target_->len();
  const std::uint64_t cols = source_->len();
  return on_concrete_bases([&](const auto& source, const auto& target) {
    return build_detail::count_diagonals(source, target, view, rows, cols);
  });
}

template <typename Basis>
Operator OperatorBuilder<Basis>::build(MatrixFormat format) && {
  verify();
  const std::vector<OperatorSpec> terms = std::move(terms_);
  const std::span<const OperatorSpec> view(terms);
  const Basis& source = *source_;
  const Basis& target = *target_;
  const std::uint64_t rows = target.len();
  const std::uint64_t cols = source.len();
  build_detail::check_build_shape(rows, cols, format);
  const bool hermitian = hermiticity_;
  const std::size_t threads = threads_;
  if constexpr (BasisFamily<Basis>) {
    // One dispatch per build: the walk runs on the concrete bases when both
    // hold the same alternative, and through the family otherwise.
    return source.visit([&](const auto& s) -> Operator {
      return target.visit([&](const auto& t) -> Operator {
        using S = std::decay_t<decltype(s)>;
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<S, T>) {
          return build_detail::build_matrix(s, t, view, rows, cols, format, hermitian, threads);
        } else {
          return build_detail::build_matrix(source, target, view, rows, cols, format, hermitian, threads);
        }
      });
    });
  } else {
    return build_detail::build_matrix(source, target, view, rows, cols, format, hermitian, threads);
  }
}

// Whether the coupling of `term` with coefficient 1 alone has a Hermitian
// matrix on `basis`, as the build's test finds it (the remedy a refusal
// names for a culprit with a complex coefficient): by the algebra of its
// letters when that says so, else by a walk over every column and the
// mirror of each entry that stores nothing, deciding at once on an entry
// that breaks the test at every scale the matrix can have and otherwise at
// the matrix's own scale. Absent when the walk would exceed `walk_limit`
// columns. The columns of `met` (the entry where the coupling was met and
// its mirror) are walked first.
template <typename Basis>
std::optional<bool> unit_coupling_hermitian(const Basis& basis, const OperatorSpec& term, const Coupling& coupling,
                                            std::uint64_t walk_limit, std::array<std::uint64_t, 2> met_at) {
  using namespace build_detail;
  const OperatorSpec unit = OperatorSpec::from_product(term.product(), {Coupling{coupling.sites, Complex(1.0, 0.0)}});
  const std::span<const OperatorSpec> one(&unit, 1);
  if (terms_hermitian_on(basis, one)) return true;
  // An entry that breaks the test at the coupling's own bound decides it
  // wherever it is met, so a basis past the limit has its first columns
  // walked for one; that every entry passes needs the whole basis.
  constexpr std::uint64_t kFirstColumns = std::uint64_t{1} << 16;
  const std::uint64_t n = basis.len();
  const std::uint64_t reach = n <= walk_limit ? n : std::min(walk_limit, kFirstColumns);
  double bound = std::numeric_limits<double>::infinity();
  // The bound holds for unreduced bases only: a coupling alone need not
  // commute with a sector's symmetries, so its reduced entries have none.
  if constexpr (requires { term_check_plan(basis); }) {
    if (const std::optional<TermCheckPlan> plan = term_check_plan(basis); plan && plan->symmetries.empty())
      bound = entry_modulus_bound(plan->lattice, one);
  }
  ColumnChunk column, mirror;
  // Each entry and its mirror in column order to `visit`, until it answers
  // false.
  const auto walk = [&](auto&& visit) {
    for (std::uint64_t step = 0; step < reach + 2; ++step) {
      // Steps 0 and 1 are the columns the coupling was met in, then the
      // first ones.
      const std::uint64_t col = step < 2 ? met_at[step] : step - 2;
      if (col >= n) continue;
      build_columns(basis, basis, one, col, col + 1, 1, false, nullptr, column);
      for (std::size_t p = 0; p < column.size(); ++p) {
        const std::uint64_t row = column.narrow ? column.narrow_rows[p] : column.rows[p];
        const Complex value = column.complex ? column.values[p] : Complex(column.real_values[p], 0.0);
        Complex reflected = value;
        if (row != col) {
          build_columns(basis, basis, one, row, row + 1, 1, false, nullptr, mirror);
          reflected = chunk_entry(mirror, col).value_or(Complex(0.0, 0.0));
        }
        if (!visit(value, reflected)) return false;
      }
    }
    return true;
  };
  double met = 0.0;
  bool undecided = false;
  const bool unbroken = walk([&](Complex value, Complex reflected) {
    met = hermitian_scale(hermitian_scale(met, value), reflected);
    if (hermitian_pair_within_at(value, reflected, kHermitianTolerance, met)) return true;
    if (hermitian_pair_breaks_at(value, reflected, kHermitianTolerance, bound)) return false;
    undecided = true;
    return true;
  });
  if (!unbroken) return false;
  if (reach < n) return std::nullopt;
  if (!undecided) return true;
  // `met` is now the largest entry of the whole matrix, its own scale.
  return walk([&](Complex value, Complex reflected) {
    return !hermitian_pair_breaks_at(value, reflected, kHermitianTolerance, met);
  });
}

// The NotHermitian refusal a build of `terms` on `basis` (square, with the
// Hermiticity test) would make, when the columns walked decide it: the
// first columns in order, then as many spread over the whole basis, each
// entry against its mirror, until an entry breaks the test at every scale
// the whole matrix can have (from the largest entry met up to the sum over
// couplings of their largest possible contribution, `largest_entry`); the
// refusal then names that entry's culprit. When the first columns decide
// it, every entry before it passing at every such scale, that is the
// culprit the build would name; a culprit found among the spread columns
// is one the build refuses, though it may meet another first.
// Returns without a verdict after `column_budget` columns that hold an
// entry (or 64 times as many that hold none: a sector's first columns may
// all be out of the terms' reach) of each kind, at an entry or a culprit
// the scale does not decide, or when the remedy for a culprit with a
// complex coefficient (unit_coupling_hermitian) needs a walk of more than
// `walk_limit` columns. `largest_entry` must bound every entry of the
// whole matrix: the terms' entry bound on an unreduced chain or particle
// sector, their norm bound on a sector whose symmetries they commute with.
template <typename Basis>
void refuse_non_hermitian_early(const Basis& basis, std::span<const OperatorSpec> terms, double largest_entry,
                                std::uint64_t column_budget, std::uint64_t walk_limit = 0) {
  using namespace build_detail;
  // A sum Hermitian by its algebra is left to the build, which finds it so.
  if (!std::isfinite(largest_entry) || terms_hermitian_on(basis, terms)) return;
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  const std::uint64_t n = basis.len();
  double met = 0.0;
  ColumnChunk column, mirror;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t empty_budget = column_budget > kMost / 64 ? kMost : 64 * column_budget;
  enum class Walk { Empty, Passed, Undecided };
  // One column's entries against their mirrors; throws the refusal.
  const auto walk = [&](std::uint64_t col) {
    build_columns(basis, basis, terms, col, col + 1, couplings, false, nullptr, column);
    if (column.size() == 0) return Walk::Empty;
    for (std::size_t p = 0; p < column.size(); ++p) {
      const std::uint64_t row = column.narrow ? column.narrow_rows[p] : column.rows[p];
      const Complex value = column.complex ? column.values[p] : Complex(column.real_values[p], 0.0);
      build_columns(basis, basis, terms, row, row + 1, couplings, false, nullptr, mirror);
      const Complex reflected = chunk_entry(mirror, col).value_or(Complex(0.0, 0.0));
      met = hermitian_scale(hermitian_scale(met, value), reflected);
      if (hermitian_pair_within_at(value, reflected, kHermitianTolerance, met)) continue;
      if (!hermitian_pair_breaks_at(value, reflected, kHermitianTolerance, largest_entry)) return Walk::Undecided;
      auto low = non_hermitian_culprit(basis, basis, terms, row, col, met);
      const auto high = non_hermitian_culprit(basis, basis, terms, row, col, largest_entry);
      if (!low || !high || low->term != high->term || low->coupling != high->coupling || low->where != high->where ||
          low->mirror.has_value() != high->mirror.has_value() ||
          (low->mirror && low->mirror->coupling != high->mirror->coupling))
        return Walk::Undecided;
      bool own_conjugate = false;
      if (low->coupling->coefficient.imag() != 0.0) {
        const std::optional<bool> own =
            unit_coupling_hermitian(basis, terms[low->term], *low->coupling, walk_limit, {col, row});
        if (!own) return Walk::Undecided;
        own_conjugate = *own;
      }
      settle_remedy(basis, basis, terms, *low, row, col, met, own_conjugate);
      throw not_hermitian_refusal(terms, *low, own_conjugate);
    }
    return Walk::Passed;
  };
  std::uint64_t walked = 0, empty = 0, col = 0;
  for (; col < n && walked < column_budget; ++col) {
    const Walk w = walk(col);
    if (w == Walk::Undecided) return;
    if (w == Walk::Empty && ++empty >= empty_budget) break;
    if (w == Walk::Passed) ++walked;
  }
  if (col >= n) return;
  // Columns spread over the rest by a fixed sequence, so that a coupling
  // that acts only far from the first states is met as well.
  walked = 0;
  empty = 0;
  for (std::uint64_t tries = 1; tries <= empty_budget && walked < column_budget; ++tries) {
    const Walk w = walk(col + hash_mix(tries * kHashIncrement) % (n - col));
    if (w == Walk::Undecided) return;
    if (w == Walk::Passed) ++walked;
  }
}

}  // namespace talvo
