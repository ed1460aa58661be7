#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/exact_arithmetic.hpp"
#include "operator/linear_operator.hpp"
#include "operator/matrix_format.hpp"
#include "operator/storage.hpp"

namespace talvo {

// A complex matrix of a fixed shape held in one storage format. Immutable
// once built: conversions return new operators, and one operator may be read
// and applied from several threads at once (share it as
// std::shared_ptr<const Operator>).
class Operator final : public LinearOperator {
 public:
  // Entries in any order; entries at one position are summed in input order,
  // and sums of modulus at most 2^-52 are dropped (except in "dense", which
  // keeps every value). A triplet outside the shape or with a non-finite part
  // is InvalidCoupling "triplet index is out of bounds or its value is
  // non-finite", and so is a sum of finite entries that overflows. Storage
  // that cannot be held is refused with DimensionMismatch before it is
  // allocated.
  static Operator from_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets,
                                MatrixFormat format);
  // Row-major values, kept as they are. DimensionMismatch "dense storage has
  // {} entries for shape ({}, {})" when rows x cols overflows or differs
  // from the number of values.
  static Operator from_dense(std::uint64_t rows, std::uint64_t cols, std::vector<Complex> values);
  // Wraps storage assembled elsewhere after checking the structural
  // invariants of its format (pointer arrays, index ranges and order, dia
  // layout) in one pass; DimensionMismatch "invalid {format} storage for shape
  // ({}, {})" when they do not hold.
  static Operator from_storage(std::uint64_t rows, std::uint64_t cols, Storage storage);
  // The entries as given, each stored however small (no zero rule): for
  // callers that decide what is zero themselves, relative to a scale of
  // their own. Entries must lie inside the shape at distinct positions with
  // finite values; zero values are not stored.
  static Operator from_entries_as_given(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> entries,
                                        MatrixFormat format);

  const Storage& storage() const noexcept { return storage_; }
  std::uint64_t rows() const noexcept { return shape_.rows; }
  std::uint64_t cols() const noexcept { return shape_.cols; }

  // rows x cols values, row-major (DimensionMismatch when that cannot be held).
  std::vector<Complex> to_dense() const;
  // The entries of modulus above 2^-52, sorted by row then column.
  std::vector<Triplet> triplets() const;
  // The same matrix in another format (a copy for the operator's own format).
  Operator converted(MatrixFormat format) const;
  std::uint64_t nnz() const;
  // Entry (row, col), 0 where nothing is stored; indices must lie inside the shape.
  Complex value_at(std::uint64_t row, std::uint64_t col) const;
  // The min(rows, cols) entries (i, i).
  std::vector<Complex> diagonal() const;
  // DimensionMismatch "operator trace requires a square operator" unless square.
  // Summed without overflow and in no order (core WideSum): infinite only
  // where the trace lies beyond the double range.
  Complex trace() const;
  // Whether the operator is square and every stored entry passes the shared
  // Hermiticity test (core/hermitian.hpp) at `tolerance` relative to the
  // operator's scale: |a_ij - conj(a_ji)| <= tolerance x largest_entry(), so
  // s A passes or fails with A for every s > 0; a NaN comparison fails.
  bool is_hermitian(double tolerance) const;
  // The largest modulus among the stored values (0 when none is stored; NaN
  // when a stored value is NaN).
  double largest_entry() const;

  // Algebra: each returns a new operator built from the operands' entries by
  // the rules of from_triplets; the operands are only read.
  // c A in A's format; InvalidOptions "operator scale must be finite".
  Operator scaled(Complex factor) const;
  // A 2^exponent in A's format, every stored value scaled exactly (rounded
  // once where it becomes subnormal) and none dropped, however small:
  // InvalidCoupling "triplet index is out of bounds or its value is
  // non-finite" when a value overflows.
  Operator times_power_of_two(int exponent) const;
  Operator conjugated() const;
  // A^T and A^H, of shape (cols, rows), in A's format.
  Operator transpose() const;
  Operator adjoint() const;
  // A + s B in A's format; DimensionMismatch "operator addition requires
  // equal shapes". A sum that overflows is refused like a non-finite entry.
  Operator combine(const Operator& other, double factor) const;
  Operator add(const Operator& other) const { return combine(other, 1.0); }
  Operator subtract(const Operator& other) const { return combine(other, -1.0); }
  // A B in A's format; DimensionMismatch "operator product has incompatible
  // inner dimensions".
  Operator product(const Operator& other) const;
  // The shape checks of `combine` and `product` alone, for callers that
  // judge shapes before the operands are built.
  static void require_addition_shapes(Shape left, Shape right);
  static void require_product_shapes(Shape left, Shape right);
  // P^H A P in P's format; DimensionMismatch "operator projection requires a
  // square source and matching projector rows".
  Operator projected_by(const Operator& projector) const;

  // LinearOperator
  Shape shape() const override { return shape_; }
  MatrixFormat format() const override { return storage_format(storage_); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  bool is_real() const override { return is_real_; }
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  // Same results as the interface's defaults, walking the storage directly.
  void apply_transpose(std::span<const Complex> x, std::span<Complex> y) const override;
  void apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const override;
  // Each stored diagonal entry combined with the shift before the product:
  // returns true for a square operator (the interface's default otherwise).
  bool apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                     Complex rest = Complex(0.0, 0.0)) const override;
  // The trace over the dimension (nothing for a non-square operator).
  std::optional<Complex> diagonal_mean() const override;
  // y += c A' x for A' the operator without its diagonal, and diagonal[i] +=
  // c A_ii: the parts of c A x kept apart, so that a sum of operators can
  // combine its whole diagonal with a shift before the product (a square
  // operator; lengths as for `apply`, `diagonal` of the rows).
  void add_apart_from_diagonal(Complex c, std::span<const Complex> x, std::span<Complex> y,
                               std::span<Complex> diagonal) const;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return triplets(); }
  // A sparse LU of (A - sigma I) for "csc" storage, null for other formats.
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double sigma) const override;

 private:
  Operator(Shape shape, Storage storage)
      : storage_(std::move(storage)), shape_(shape), is_real_(storage_is_real(storage_)) {}
  // The stored diagonal entries summed (a square operator).
  WideSum diagonal_sum() const;

  // from_triplets without the check of the summed values.
  static Operator assemble_triplets(std::uint64_t rows, std::uint64_t cols, std::vector<Triplet> triplets,
                                    MatrixFormat format);

  template <bool Conjugate>
  void apply_transposed(std::span<const Complex> x, std::span<Complex> y) const;

  Storage storage_;
  Shape shape_;
  bool is_real_;
};

// The shape check of `Operator::projected_by` alone, for a source and a
// projector of these shapes.
void require_projection_shape(Shape source, Shape projector);

}  // namespace talvo
