#pragma once

// The matrix of a sum of terms on a basis, applied without being stored:
// what a solve in the "matrix_free" format acts with. Every product walks
// the columns of the basis as a build does (operator_builder.hpp), each
// column into a buffer of its own entries only, and forms row i of the
// product from column i: the operator is Hermitian, so row i is column i
// conjugated. It holds the basis (borrowed), the terms and, for spin
// one-half chains, the bit-operation walk; the products need per thread
// only the buffers of one column.
//
// It is made only for an operator whose Hermiticity is established without
// its entries: exactly, when a walk of every column finds each entry's
// mirror to be its conjugate (the rows are then the stored rows bit for
// bit), or by the terms' algebra (term_symmetry.hpp), where the rows are the
// stored ones within rounding. Otherwise the caller stores the entries.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "operator/format_kernels.hpp"
#include "operator/operator_builder.hpp"
#include "operator/spin_half_walk.hpp"
#include "operator/symmetry_compatibility.hpp"

namespace talvo {

// Up to this dimension the terms are stored even in "matrix_free": a dense
// solve reads every column, and the entries of so few states are small.
inline constexpr std::uint64_t kStoredUpToDimension = 2048;

// A square Hermitian map of terms, applied on the fly.
class OnTheFlyOperator : public LinearOperator {
 public:
  Shape shape() const override { return Shape{dimension_, dimension_}; }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  bool is_real() const override { return real_; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  // The map is Hermitian: its adjoint is itself and its transpose its
  // conjugate, each one product.
  void apply_transpose(std::span<const Complex> x, std::span<Complex> y) const override;
  void apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const override;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  // Nothing to factorise: null (shift-invert solves by GMRES).
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double sigma) const override;

 protected:
  OnTheFlyOperator(std::uint64_t dimension, bool real) : dimension_(dimension), real_(real) {}
  // y = A x over interleaved doubles: real vectors (only when real) or
  // complex ones.
  virtual void multiply_real(const double* x, double* y) const = 0;
  virtual void multiply_complex(const double* x, double* y) const = 0;

 private:
  std::uint64_t dimension_;
  bool real_;
};

namespace on_the_fly_detail {

// f(b) with the concrete basis of a family, or with the basis itself.
template <typename Basis, typename F>
decltype(auto) with_concrete(const Basis& basis, F&& f) {
  if constexpr (BasisFamily<Basis>) {
    return basis.visit(std::forward<F>(f));
  } else {
    return f(basis);
  }
}

// The bit-operation walk of the terms when the basis is a spin one-half
// chain it serves and builds on this thread may take it.
template <typename Basis>
std::optional<build_detail::SpinHalfWalk> compiled_walk(const Basis& basis,
                                                        std::span<const OperatorSpec> terms) {
  if (!build_detail::spin_half_walk_enabled()) return std::nullopt;
  return with_concrete(basis, [&](const auto& b) -> std::optional<build_detail::SpinHalfWalk> {
    if constexpr (std::is_same_v<std::decay_t<decltype(b)>, SpinBasis1D>) {
      return build_detail::SpinHalfWalk::compile(b, b, terms);
    } else {
      return std::nullopt;
    }
  });
}

// Rows [first, last) of y = A x, row i formed from column i conjugated:
// summed in the order of its rows, as the stored rows are summed (to the
// same bits: a solve rounds alike in either format).
// ComplexValues: the map has complex entries (every value then takes part
// as a complex number, as in complex storage).
template <int Width, bool ComplexValues, typename B>
void gather_rows(const B& basis, std::span<const OperatorSpec> terms, std::size_t couplings,
                 const build_detail::SpinHalfWalk* fast, const double* x, double* y, std::uint64_t first,
                 std::uint64_t last) {
  build_detail::ColumnWalk<B, B> walk(basis, basis, terms, couplings, fast);
  for (std::uint64_t i = first; i < last; ++i) {
    double s[Width] = {};
    walk.visit_column(i, [&](std::uint64_t row, Complex value, double) {
      if constexpr (ComplexValues) {
        const Complex v = std::conj(value);
        format_kernels::multiply_add<Width, true>(s, format_kernels::as_doubles(&v), x + Width * row);
      } else {
        const double v = value.real();
        format_kernels::multiply_add<Width, false>(s, &v, x + Width * row);
      }
    });
    for (int w = 0; w < Width; ++w) y[Width * i + w] = s[w];
  }
}

// Rows per product part at least: a row costs a column walk, far more than
// a stored row.
inline constexpr std::uint64_t kRowsPerPart = 1024;

// What a walk of every column finds: whether every value is real, and a
// fingerprint (a 64-bit hash summed over the entries) of the entries and
// one of their conjugate mirrors, which agree when every entry's mirror is
// its conjugate. Where the two sets differ, the sums agree only by a
// coincidence of one in 2^64.
struct ColumnSurvey {
  bool real = true;
  std::uint64_t entries = 0;
  std::uint64_t mirrors = 0;

  bool exactly_hermitian() const noexcept { return entries == mirrors; }
};

// An entry's hash: row, column and the bits of both parts of its value (a
// zero of either sign counts as +0, as the Hermiticity test compares
// values).
std::uint64_t entry_hash(std::uint64_t row, std::uint64_t col, double re, double im) noexcept;

// Walks every column as a build does, on the build's workers and with its
// errors (those of the lowest failing column).
template <typename B>
ColumnSurvey survey_columns(const B& basis, std::span<const OperatorSpec> terms, std::size_t couplings,
                            const build_detail::SpinHalfWalk* fast) {
  ColumnSurvey survey;
  std::mutex merge;
  const bool host = calls_host_code(basis);
  build_detail::run_column_chunks(basis.len(), host ? 1 : 0,
                                  [&](std::uint64_t first, std::uint64_t last, build_detail::ColumnChunk&) {
                                    build_detail::ColumnWalk<B, B> walk(basis, basis, terms, couplings, fast);
                                    ColumnSurvey part;
                                    for (std::uint64_t j = first; j < last; ++j) {
                                      walk.visit_column(j, [&](std::uint64_t i, Complex v, double) {
                                        part.real = part.real && v.imag() == 0.0;
                                        part.entries += entry_hash(i, j, v.real(), v.imag());
                                        part.mirrors += entry_hash(j, i, v.real(), -v.imag());
                                      });
                                    }
                                    const std::lock_guard<std::mutex> lock(merge);
                                    survey.real = survey.real && part.real;
                                    survey.entries += part.entries;
                                    survey.mirrors += part.mirrors;
                                  });
  return survey;
}

}  // namespace on_the_fly_detail

// The map of `terms` on `basis` (borrowed: it must outlive the map).
template <typename Basis>
class TermsOnTheFly final : public OnTheFlyOperator {
 public:
  TermsOnTheFly(const Basis& basis, std::vector<OperatorSpec> terms, bool real)
      : OnTheFlyOperator(basis.len(), real), basis_(&basis), terms_(std::move(terms)) {
    for (const OperatorSpec& term : terms_) couplings_ += term.couplings().size();
    fast_ = on_the_fly_detail::compiled_walk(basis, terms_);
  }

 private:
  void multiply_real(const double* x, double* y) const override { multiply<1, false>(x, y); }
  void multiply_complex(const double* x, double* y) const override {
    if (is_real()) {
      multiply<2, false>(x, y);
    } else {
      multiply<2, true>(x, y);
    }
  }

  template <int Width, bool ComplexValues>
  void multiply(const double* x, double* y) const {
    const std::uint64_t n = shape().rows;
    const std::uint64_t useful = std::max<std::uint64_t>(1, n / on_the_fly_detail::kRowsPerPart);
    const std::size_t parts = static_cast<std::size_t>(
        std::min<std::uint64_t>(useful, product_workers() * format_kernels::kPartsPerProductWorker));
    const auto bound = [&](std::size_t k) -> std::uint64_t {
      return n / parts * k + std::min<std::uint64_t>(k, n % parts);
    };
    const build_detail::SpinHalfWalk* fast = fast_ ? &*fast_ : nullptr;
    on_the_fly_detail::with_concrete(*basis_, [&](const auto& b) {
      format_kernels::for_row_blocks(parts, bound, [&](std::uint64_t first, std::uint64_t last) {
        on_the_fly_detail::gather_rows<Width, ComplexValues>(b, terms_, couplings_, fast, x, y, first, last);
      });
    });
  }

  const Basis* basis_;
  std::vector<OperatorSpec> terms_;
  std::size_t couplings_ = 0;
  std::optional<build_detail::SpinHalfWalk> fast_;
};

// The map of `terms` on `basis` for a solve in "matrix_free": the checks of
// a build first (the particle sector and symmetry checks as asked, the
// shape, then a walk of every column, with a build's errors), then the map
// when its Hermiticity is established as above. Null, leaving the entries
// to be stored, for a basis that calls host code (whose callbacks run once
// per build, not once per product), one of at most kStoredUpToDimension
// states, or an operator not known to be Hermitian.
template <typename Basis>
std::unique_ptr<const OnTheFlyOperator> terms_on_the_fly(const Basis& basis,
                                                         const std::vector<OperatorSpec>& terms,
                                                         bool particle_conservation,
                                                         bool symmetry_compatibility) {
  const std::uint64_t n = basis.len();
  if (calls_host_code(basis) || n <= kStoredUpToDimension) return nullptr;
  OperatorBuilder<Basis>(basis, basis)
      .terms(terms)
      .particle_conservation(particle_conservation)
      .symmetry_compatibility(symmetry_compatibility)
      .verify();
  build_detail::check_build_shape(n, n, MatrixFormat::MatrixFree);
  std::size_t couplings = 0;
  for (const OperatorSpec& term : terms) couplings += term.couplings().size();
  const std::optional<build_detail::SpinHalfWalk> fast = on_the_fly_detail::compiled_walk(basis, terms);
  const on_the_fly_detail::ColumnSurvey survey = on_the_fly_detail::with_concrete(basis, [&](const auto& b) {
    return on_the_fly_detail::survey_columns(b, terms, couplings, fast ? &*fast : nullptr);
  });
  if (!survey.exactly_hermitian() && !terms_hermitian_on(basis, terms)) return nullptr;
  return std::make_unique<const TermsOnTheFly<Basis>>(basis, terms, survey.real);
}

}  // namespace talvo
