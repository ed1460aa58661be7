#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "operator/linear_operator.hpp"

namespace talvo {

// An operator times 2^exponent, applied as the operator followed by an
// exact scaling: solvers whose norms square the operator's scale run on it
// at order one and scale their answers back. Refers to the operator, which
// must outlive it. Its shifted solves are those of the operator at the
// shift scaled the other way, scaled back.
class PowerOfTwoScaled final : public LinearOperator {
 public:
  PowerOfTwoScaled(const LinearOperator& op, int exponent) : op_(op), exponent_(exponent) {}

  int exponent() const noexcept { return exponent_; }
  const LinearOperator& unscaled() const noexcept { return op_; }
  // The shift of the unscaled operator that `sigma` of the scaled one is.
  double unscaled_shift(double sigma) const noexcept;
  // The solver of the scaled operator at sigma made from one of the unscaled
  // operator at `unscaled_shift(sigma)`; null stays null.
  std::unique_ptr<ShiftedLinearSolver> scaled_solver(std::unique_ptr<ShiftedLinearSolver> unscaled) const;

  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return op_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  bool is_real() const override { return op_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double sigma) const override;

 private:
  const LinearOperator& op_;
  int exponent_;
};

// The power of two 2^e near the scale of a square operator: the largest
// modulus of its stored entries for an `Operator`, otherwise the largest
// part of its product with a fixed vector of parts in [1/2, 1). 0 for a zero
// or non-finite scale, or when the operator's products fail.
int operator_scale_exponent(const LinearOperator& op);

}  // namespace talvo
