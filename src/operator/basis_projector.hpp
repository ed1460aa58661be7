#pragma once

// BasisProjector: a sparse isometry-like matrix P of shape (parent dimension,
// reduced dimension) whose columns are the vectors of a smaller space in the
// coordinates of a parent basis, stored by columns. Lifting is P x,
// projecting P^H x, and density matrices lift as P rho P^H.
//
// Public API:
//   from_columns(m, columns)        every constructor ends here; rows below m
//                                   and finite values, else DimensionMismatch.
//   from_operator(op, tolerance)    the operator's columns, checked to be
//                                   orthonormal within the tolerance.
//   from_embedding(sub, parent)     unit columns at the parent positions of
//                                   the subspace's states.
//   between(reduced, parent)        reduced basis vectors (phase / sqrt(orbit)
//                                   on the parent states of each orbit).
//   The two-basis constructors take two PackedBasis or two WidePackedBasis.
//   apply (lift, LinearOperator), project, lifted, projected, lift_batch,
//   project_batch, lift_density, stored_triplets (column by column).
//   matrix_sector_projector(subspace, parent, format): the Operator whose
//   columns are a matrix symmetry subspace's vectors over the parent basis.
//   A projector is immutable; share it as std::shared_ptr<const BasisProjector>.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "basis/matrix_symmetry.hpp"
#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "operator/linear_operator.hpp"
#include "operator/operator.hpp"

namespace talvo {

class BasisProjector final : public LinearOperator {
 public:
  // One reduced coordinate: (parent row, value) pairs in any order.
  using Column = std::vector<std::pair<std::uint64_t, Complex>>;

  static BasisProjector from_columns(std::uint64_t parent_dimension, std::vector<Column> columns);
  static BasisProjector from_operator(const Operator& op, double tolerance);
  static BasisProjector from_embedding(const PackedBasis& subspace, const PackedBasis& parent);
  static BasisProjector from_embedding(const WidePackedBasis& subspace, const WidePackedBasis& parent);
  static BasisProjector between(const PackedBasis& reduced, const PackedBasis& parent);
  static BasisProjector between(const WidePackedBasis& reduced, const WidePackedBasis& parent);

  std::uint64_t parent_dimension() const noexcept { return parent_dimension_; }
  std::uint64_t reduced_dimension() const noexcept { return reduced_dimension_; }
  const std::vector<std::uint64_t>& column_offsets() const noexcept { return column_offsets_; }
  const std::vector<std::uint64_t>& row_indices() const noexcept { return row_indices_; }
  const std::vector<Complex>& values() const noexcept { return values_; }

  // y = P^H x (x of parent length, y of reduced length).
  void project(std::span<const Complex> x, std::span<Complex> y) const;
  std::vector<Complex> lifted(std::span<const Complex> x) const;
  std::vector<Complex> projected(std::span<const Complex> x) const;
  std::vector<std::vector<Complex>> lift_batch(const std::vector<std::vector<Complex>>& batch) const;
  std::vector<std::vector<Complex>> project_batch(const std::vector<std::vector<Complex>>& batch) const;
  // P rho P^H, row-major parent x parent, from a row-major reduced x reduced
  // rho. Elements of rho of modulus at most 2^-52 are skipped.
  std::vector<Complex> lift_density(std::span<const Complex> rho) const;

  // LinearOperator: the map x -> P x.
  Shape shape() const override { return Shape{parent_dimension_, reduced_dimension_}; }
  MatrixFormat format() const override { return MatrixFormat::Csc; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  bool is_real() const override;
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  void apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const override;
  // Every stored entry, column by column, rows ascending within a column.
  std::optional<std::vector<Triplet>> stored_triplets() const override;
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  BasisProjector() = default;
  template <typename Basis>
  static BasisProjector embedding_impl(const Basis& subspace, const Basis& parent);
  template <typename Basis>
  static BasisProjector between_impl(const Basis& reduced, const Basis& parent);
  // DimensionMismatch unless x has the reduced and y the parent length.
  void check_lift_lengths(std::size_t x_len, std::size_t y_len) const;
  // Throws unless P^H P is the identity within the tolerance.
  void check_isometry(double tolerance) const;

  std::vector<std::uint64_t> column_offsets_{0};
  std::vector<std::uint64_t> row_indices_;
  std::vector<Complex> values_;
  std::uint64_t parent_dimension_ = 0;
  std::uint64_t reduced_dimension_ = 0;
};

// The projector operator of a matrix symmetry sector: one column per
// subspace vector, rows at the parent positions of its states.
Operator matrix_sector_projector(const MatrixSymmetrySubspace<PackedState>& subspace,
                                 const PackedBasis& parent, MatrixFormat format);
Operator matrix_sector_projector(const MatrixSymmetrySubspace<ErasedState>& subspace,
                                 const WidePackedBasis& parent, MatrixFormat format);

// The length check of projecting (P^H) a vector of `x_len` values into one
// of `y_len` with a projector of `parent` rows and `reduced` columns:
// DimensionMismatch "projector input or output length does not match".
void require_projection_lengths(std::uint64_t parent, std::uint64_t reduced, std::size_t x_len,
                                std::size_t y_len);

}  // namespace talvo
