#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"
#include "operator/particle_sector.hpp"

namespace talvo {

// Relative tolerance of the builder's Hermiticity test: an entry v and the
// mirror m of its transposed position pass when |v - conj(m)| is within
// kHermitianTolerance x max(1, |v|, |m|).
inline constexpr double kHermitianTolerance = 1e-12;

bool hermitian_pair_within(Complex v, Complex mirror, double tolerance) noexcept;
// The builder's scaled Hermiticity test on an operator of any format: false
// for a non-square operator.
bool is_hermitian_scaled(const Operator& op, double tolerance);

namespace build_detail {

// The columns [first, first + counts.size()) of a build: per column its entry
// count, then the rows (ascending within a column) and values of all of them.
struct ColumnChunk {
  std::uint64_t first = 0;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> rows;
  std::vector<Complex> values;
};

struct ColumnEntry {
  std::uint64_t row;
  Complex value;
};

// Sorts one column's buffer by row, stably (insertion sort for short
// buffers, a merge sort through `scratch` otherwise), sums runs of equal rows
// in buffer order, refuses non-finite sums and appends the sums of modulus
// above 2^-52 to the chunk.
void flush_column(std::vector<ColumnEntry>& buffer, std::vector<ColumnEntry>& scratch, ColumnChunk& chunk);

// Refuses up front what cannot be held: the pointer array of the format and,
// for "dense", the full matrix.
void check_build_shape(std::uint64_t rows, std::uint64_t cols, MatrixFormat format);

// Grows the chunk's arrays once from the entry rate of its first columns.
void reserve_chunk(ColumnChunk& chunk, std::uint64_t columns_done, std::uint64_t columns_total);

// Joins the chunks (in column order) into the requested format, with the dia
// band limit and the optional Hermiticity test; frees the chunks as it goes.
Operator assemble(std::uint64_t rows, std::uint64_t cols, std::vector<ColumnChunk> chunks,
                  MatrixFormat format, bool hermiticity);

// Worker count for a build of `cols` columns.
std::size_t build_threads(std::size_t requested, std::uint64_t cols) noexcept;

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
      terms_.insert(terms_.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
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
  // Worker threads for the column walk; 0 (the default) uses the hardware
  // threads. The result does not depend on it.
  OperatorBuilder threads(std::size_t count) && {
    threads_ = count;
    return std::move(*this);
  }

  const std::vector<OperatorSpec>& held_terms() const noexcept { return terms_; }
  bool checks_hermiticity() const noexcept { return hermiticity_; }
  bool checks_particle_conservation() const noexcept { return particle_conservation_; }

  // The operator with rows = target length and columns = source length.
  // InvalidSector "operator sum does not preserve the selected particle
  // sector", UnsupportedBackend for a dia layout that is not usefully banded
  // or cannot be held, NotHermitian, InvalidCoupling for a non-finite entry;
  // errors of the bases are passed on.
  Operator build(MatrixFormat format) &&;

 private:
  void build_columns(std::uint64_t first, std::uint64_t last, std::size_t couplings,
                     build_detail::ColumnChunk& chunk) const;

  const Basis* source_;
  const Basis* target_;
  std::vector<OperatorSpec> terms_;
  bool hermiticity_ = true;
  bool particle_conservation_ = true;
  std::size_t threads_ = 0;
};

template <typename Basis>
void OperatorBuilder<Basis>::build_columns(std::uint64_t first, std::uint64_t last,
                                           std::size_t couplings,
                                           build_detail::ColumnChunk& chunk) const {
  using build_detail::ColumnEntry;
  const Basis& source = *source_;
  const Basis& target = *target_;
  chunk.first = first;
  chunk.counts.reserve(last - first);
  std::vector<ColumnEntry> buffer;
  std::vector<ColumnEntry> scratch;
  buffer.reserve(std::max<std::size_t>(couplings, 16));
  // The letters of every term, split once.
  std::vector<PreparsedTerm> parsed;
  parsed.reserve(terms_.size());
  for (const OperatorSpec& term : terms_) parsed.push_back(term.preparsed());

  constexpr std::uint64_t kSampleColumns = 64;
  for (std::uint64_t j = first; j < last; ++j) {
    if (j - first == kSampleColumns) build_detail::reserve_chunk(chunk, kSampleColumns, last - first);
    buffer.clear();
    const auto state = source.state(j);
    const std::uint64_t orbit = source.transition_orbit_size(state);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const PreparsedTerm& term = parsed[t];
      for (const Coupling& coupling : terms_[t].couplings()) {
        const Complex coefficient = coupling.coefficient;
        source.visit_preparsed_local_unreduced_transitions(
            state, term, Sites(coupling.sites), [&](const auto& produced, Complex amplitude) {
              const auto placed = target.index_transition(produced, orbit);
              if (!placed) return;
              const Complex value = (amplitude * coefficient) * placed->factor;
              // Neighbours of one row are summed at once, in buffer order.
              if (!buffer.empty() && buffer.back().row == placed->index) {
                buffer.back().value += value;
              } else {
                buffer.push_back(ColumnEntry{placed->index, value});
              }
            });
      }
    }
    build_detail::flush_column(buffer, scratch, chunk);
  }
}

template <typename Basis>
Operator OperatorBuilder<Basis>::build(MatrixFormat format) && {
  const std::span<const OperatorSpec> terms(terms_);
  const std::uint64_t rows = target_->len();
  const std::uint64_t cols = source_->len();
  if (particle_conservation_) {
    for (const Basis* basis : {source_, target_}) {
      if (!operator_sum_preserves_particle_sector(*basis, terms)) {
        throw TalvoError::invalid_sector("operator sum does not preserve the selected particle sector");
      }
    }
  }
  build_detail::check_build_shape(rows, cols, format);
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();

  const std::size_t workers = build_detail::build_threads(threads_, cols);
  std::vector<build_detail::ColumnChunk> chunks;
  if (workers <= 1) {
    chunks.resize(1);
    build_columns(0, cols, couplings, chunks[0]);
  } else {
    // More chunks than workers, taken in turn; each chunk's columns are
    // built the same way whichever worker takes it, so the result does not
    // depend on the worker count. The error of the lowest failing chunk is
    // the one a single thread would have met first.
    const std::uint64_t chunk_count = std::min<std::uint64_t>(cols, 8 * static_cast<std::uint64_t>(workers));
    chunks.resize(chunk_count);
    std::vector<std::exception_ptr> errors(chunk_count);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> first_failed{chunk_count};
    auto work = [&] {
      while (true) {
        const std::uint64_t c = next.fetch_add(1);
        if (c >= chunk_count || c > first_failed.load()) return;
        const std::uint64_t begin = cols / chunk_count * c + std::min(c, cols % chunk_count);
        const std::uint64_t end = begin + cols / chunk_count + (c < cols % chunk_count ? 1 : 0);
        try {
          build_columns(begin, end, couplings, chunks[c]);
        } catch (...) {
          errors[c] = std::current_exception();
          std::uint64_t seen = first_failed.load();
          while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
          }
          chunks[c] = build_detail::ColumnChunk{};
        }
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
      for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer workers than asked for: the ones started and this thread
      // take every chunk.
    }
    work();
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }
  return build_detail::assemble(rows, cols, std::move(chunks), format, hermiticity_);
}

}  // namespace talvo
