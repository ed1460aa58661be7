#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shifted_linear_solver.hpp"
#include "operator/matrix_format.hpp"
#include "operator/storage.hpp"

namespace talvo {

// (rows, cols): a map takes vectors of length cols to vectors of length rows.
struct Shape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  friend bool operator==(const Shape&, const Shape&) = default;
};

// "(rows, cols)".
std::string format_shape(Shape shape);

// DimensionMismatch "shape (rows, cols) requires input length {cols} and
// output length {rows}, got {x_len} and {y_len}" unless the lengths fit.
void require_apply_lengths(Shape shape, std::size_t x_len, std::size_t y_len);

// Refuses a shape whose vectors (a complex value per row, and per column)
// cannot be held, since acting on the matrix allocates both: DimensionMismatch
// "{what} of shape (rows, cols) is too large to hold". Every matrix that a
// file declares passes here, whatever it stores.
void require_holdable_vectors(std::uint64_t rows, std::uint64_t cols, std::string_view what);

// rows x cols, when a dense complex matrix of that shape can be held; else
// DimensionMismatch "dense matrix of shape (rows, cols) is too large to hold".
std::uint64_t checked_dense_count(std::uint64_t rows, std::uint64_t cols);

// The interface through which solvers, dynamics and measurements act on a
// linear map. Implementers are immutable and shared; every operation only
// reads the map, so one map may be applied from several threads at once.
// Operations are called once per vector, never once per entry.
class LinearOperator {
 public:
  virtual ~LinearOperator() = default;

  virtual Shape shape() const = 0;
  virtual MatrixFormat format() const = 0;
  // y = A x. x has length cols, y length rows; every element of y is written.
  // A length mismatch throws DimensionMismatch and leaves y untouched.
  virtual void apply(std::span<const Complex> x, std::span<Complex> y) const = 0;
  // True when the map has real entries and `apply_real` is available.
  virtual bool is_real() const = 0;
  virtual void apply_real(std::span<const double> x, std::span<double> y) const = 0;
  // y = A^T x (no conjugation). x has length rows, y length cols. The default
  // walks `stored_triplets`, or probes `apply` with unit vectors when the map
  // keeps no entries.
  virtual void apply_transpose(std::span<const Complex> x, std::span<Complex> y) const;
  // y = A^H x, by default conj(A^T conj(x)) through `apply_transpose`.
  virtual void apply_adjoint(std::span<const Complex> x, std::span<Complex> y) const;
  // y = (A - sigma I) x for a square map (lengths as for `apply`). Returns
  // true when every diagonal entry was combined with the shift before the
  // product (d_i - sigma per row, exact when the two are within a factor of
  // two), so that a large common diagonal costs no accuracy: the result
  // carries the rounding of (A - sigma I) x alone. The default forms A x and
  // subtracts sigma x (the shift split so that its leading bits cancel
  // exactly), which keeps the rounding of A x at the shift's size, and
  // returns false. A second shift `rest` is taken from each combined
  // diagonal entry after sigma, (d_i - sigma) - rest, so that a shift held
  // as a large part and a small one keeps the small one's digits (the
  // default subtracts rest x after sigma x).
  virtual bool apply_shifted(Complex sigma, std::span<const Complex> x, std::span<Complex> y,
                             Complex rest = Complex(0.0, 0.0)) const;
  // The mean of the diagonal entries that `apply_shifted` combines with its
  // shift (the trace over the dimension, formed without overflow and with
  // exact cancellations), or nothing where the map cannot tell it without
  // being applied. H - mean I is the operator without its constant part.
  virtual std::optional<Complex> diagonal_mean() const { return std::nullopt; }
  // The explicit entries sorted by row then column, or nothing when the map
  // can only be applied.
  virtual std::optional<std::vector<Triplet>> stored_triplets() const = 0;
  // A factorisation of (A - sigma I) owned by the caller, or null when the
  // map cannot supply one.
  virtual std::unique_ptr<ShiftedLinearSolver> shifted_solver(double sigma) const = 0;

 protected:
  // The length check shared by the default transpose and adjoint.
  void check_transpose_lengths(std::size_t x_len, std::size_t y_len) const;
};

// The leading 26 significant bits of each part of z (the rest cleared): their
// product with a double of up to 27 significant bits is exact.
Complex leading_bits(Complex z) noexcept;

// y -= mu x, with mu split into its leading bits and the rest: the leading
// part times an entry of up to 27 significant bits is exact and cancels
// against y without rounding (an entry of y close to mu x), so the rounding
// of the shift falls on the small remainder, 2^-26 of mu's size.
void subtract_shift(std::span<Complex> y, Complex mu, std::span<const Complex> x) noexcept;

// One period of a periodic drive as a map on states of a fixed dimension.
// `apply_period` overwrites its whole output.
class PeriodMap {
 public:
  virtual ~PeriodMap() = default;
  virtual std::uint64_t dimension() const = 0;
  virtual void apply_period(std::span<const Complex> x, std::span<Complex> y) const = 0;
};

// The rows x cols matrix of a map, row-major, by applying it to unit vectors.
// Shapes whose dense matrix cannot be held are refused with DimensionMismatch
// before anything is allocated; an error of the application is passed on.
std::vector<Complex> materialize_dense(const LinearOperator& map);
// The n x n matrix of one drive period.
std::vector<Complex> materialize_dense(const PeriodMap& period);

}  // namespace talvo
