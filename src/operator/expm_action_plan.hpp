#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"

namespace talvo {

// (m, theta_m): the largest scaled norm for which m Taylor terms reach double
// precision (unit roundoff 2^-53), ascending in m.
inline constexpr std::array<std::pair<std::uint64_t, double>, 35> TAYLOR_THETA{{
    {1, 2.29e-16}, {2, 2.58e-8},  {3, 1.39e-5},  {4, 3.40e-4},  {5, 2.40e-3},  {6, 9.07e-3},  {7, 2.38e-2},
    {8, 5.00e-2},  {9, 8.96e-2},  {10, 1.44e-1}, {11, 2.14e-1}, {12, 3.00e-1}, {13, 4.00e-1}, {14, 5.14e-1},
    {15, 6.41e-1}, {16, 7.81e-1}, {17, 9.31e-1}, {18, 1.09},    {19, 1.26},    {20, 1.44},    {21, 1.62},
    {22, 1.82},    {23, 2.01},    {24, 2.22},    {25, 2.43},    {26, 2.64},    {27, 2.86},    {28, 3.08},
    {29, 3.31},    {30, 3.54},    {35, 4.7},     {40, 6.0},     {45, 7.2},     {50, 8.5},     {55, 9.9},
}};

// The largest scaled norm a substep takes (degree 40). A substep's terms
// grow to about e^theta / sqrt(2 pi theta) times the vector before they
// fall, and the rounding of the largest term is the substep's error: 65
// times the rounding at 6.0, against 2500 times at 9.9 (degree 55), for
// 1.25 times the products per unit of |c| ||A - mu I||_1.
inline constexpr double kMostSubstepTheta = 6.0;

// Taylor degree m and substep count s of an exponential action.
struct TaylorParameters {
  std::uint64_t degree = 0;
  std::uint64_t substeps = 1;

  friend bool operator==(const TaylorParameters&, const TaylorParameters&) = default;
};

// The (m, s) with m <= max_degree and theta_m <= kMostSubstepTheta of least
// cost m * s for the scaled norm w,
// where s = max(1, ceil(w / theta_m)) (1 for a NaN quotient, saturating at
// 2^64 - 1) and the cost saturates; among equal costs the smallest m wins.
// InvalidOptions "Taylor degree is below the minimum supported degree" when
// no degree of the table is at most max_degree.
TaylorParameters select_taylor_parameters(double w, std::uint64_t max_degree);

// The largest modulus hypot(re, im) of the entries, passing over NaN
// moduli; 0 for an empty vector.
double vector_infinity_norm(std::span<const Complex> x) noexcept;

// The entries of a row-major matrix with `columns` columns whose modulus is
// above 0, and those with a non-finite part (which the norm refuses), in
// storage order.
std::vector<Triplet> dense_entries_to_triplets(std::span<const Complex> values, std::uint64_t columns);

// The trace shift mu = tr(A) / n and the one-norm of A - mu I (the largest
// column sum of moduli) of an n x n generator.
struct ShiftedNorm {
  Complex trace_shift;
  double norm = 0.0;
};

// Gathers generator entries one at a time: diagonal values are summed per
// position, off-diagonal moduli per column. A non-finite part is
// InvalidOptions "exponential generator entries must be finite".
class ShiftedNormAccumulator {
 public:
  // DimensionMismatch when the two accumulators cannot be held.
  explicit ShiftedNormAccumulator(std::uint64_t n);

  void add(std::uint64_t row, std::uint64_t col, Complex value) {
    if (!finite(value)) refuse_entry();
    if (row == col) {
      diagonal_[row] += value;
    } else {
      column_sums_[col] += std::hypot(value.real(), value.imag());
    }
  }
  // A real value: its modulus is |value|, exactly what hypot gives.
  void add_real(std::uint64_t row, std::uint64_t col, double value) {
    if (!finite(value)) refuse_entry();
    if (row == col) {
      diagonal_[row] += Complex(value, 0.0);
    } else {
      column_sums_[col] += std::fabs(value);
    }
  }
  // Adds |d_j - mu| to every column and takes the largest sum (NaN sums
  // passed over).
  ShiftedNorm finish();

 private:
  // InvalidOptions "exponential generator entries must be finite".
  [[noreturn]] static void refuse_entry();

  std::uint64_t n_;
  std::vector<Complex> diagonal_;
  std::vector<double> column_sums_;
};

// The shifted norm of a list of entries inside an n x n shape; a position
// may repeat, each entry counting by itself.
ShiftedNorm shifted_one_norm(std::span<const Triplet> entries, std::uint64_t n);

// The controls of an exponential action: InvalidOptions "exponential action
// coefficient must be finite, got ({re}, {im})" for a non-finite
// coefficient, else InvalidOptions "exponential action controls must be
// positive: {field} is {value}" naming every one of max_degree, tolerance
// (which must also be finite) and max_substeps that is wrong.
void require_exponential_controls(Complex coefficient, std::uint64_t max_degree, std::uint64_t max_substeps,
                                  double tolerance);

// The prepared action exp(c A) x by a truncated Taylor series with s equal
// substeps of at most m terms each, around the trace shift mu. The plan does
// not keep A: `apply` receives it again. Immutable; one plan may be applied
// from several threads at once.
class ExpmActionPlan {
 public:
  // DimensionMismatch "exponential action requires a square operator";
  // the InvalidOptions of `require_exponential_controls`; InvalidOptions "exponential
  // generator entries must be finite"; NotConverged (max_substeps, w) when
  // more substeps are needed. A's entries come from its storage for an
  // `Operator`, from `stored_triplets` otherwise, or by dense probing.
  static ExpmActionPlan make(const LinearOperator& op, std::uint64_t max_degree, std::uint64_t max_substeps,
                             Complex coefficient, double tolerance);

  Complex coefficient() const noexcept { return coefficient_; }
  Complex trace_shift() const noexcept { return trace_shift_; }
  std::uint64_t dimension() const noexcept { return dimension_; }
  std::uint64_t degree() const noexcept { return degree_; }
  std::uint64_t substeps() const noexcept { return substeps_; }
  double tolerance() const noexcept { return tolerance_; }
  // |c| times the shifted one-norm.
  double scaled_norm() const noexcept { return scaled_norm_; }

  // exp(c A) x as a new vector; x is only read. A finite x runs scaled by a
  // power of two to order one, so its norm alone never over- or underflows. DimensionMismatch
  // "exponential plan, operator, and state dimensions do not match";
  // UnsupportedBackend "exponential action overflowed its scalar trace
  // shift", or "exponential action produced non-finite values" when finite
  // input gives a non-finite result; A's errors pass unchanged.
  std::vector<Complex> apply(const LinearOperator& op, std::span<const Complex> x) const;

  // Whether a product through storage other than compressed rows would
  // round at the trace shift's size (|c| |mu| 2^-52) by more than a quarter
  // of the tolerance, with the shift more than 16 times the norm of
  // c (A - mu I), or overflow at a shift of 2^1020 or more (A x past the
  // double range where (A - mu I) x fits): `apply` then reads an
  // `Operator` in compressed rows,
  // which take the shift from the diagonal before the product, and refuses
  // any other operator whose rounding there exceeds the tolerance, with
  // InvalidOptions naming the shift, the rounding and the tolerance.
  bool shift_needs_rows() const noexcept;

 private:
  ExpmActionPlan() = default;
  // |c| |mu| 2^-52: what one product rounds at the trace shift's size,
  // relative to the state.
  double shift_rounding() const noexcept;
  [[noreturn]] void refuse_shift_rounding() const;

  Complex coefficient_;
  Complex trace_shift_;
  std::uint64_t dimension_ = 0;
  std::uint64_t degree_ = 0;
  std::uint64_t substeps_ = 1;
  double tolerance_ = 0.0;
  double scaled_norm_ = 0.0;
};

}  // namespace talvo
