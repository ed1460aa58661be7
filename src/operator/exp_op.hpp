#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "operator/expm_action_plan.hpp"
#include "operator/linear_operator.hpp"

namespace talvo {

// exp(c A) of a square operator as a linear map: the Taylor plan is prepared
// once and each `apply` runs it on one vector, never forming the matrix.
// Immutable; `apply` may be called from several threads at once when A
// allows concurrent application.
class ExpOp final : public LinearOperator {
 public:
  // DimensionMismatch "exponential action requires a square operator"
  // first; then the InvalidOptions of `require_exponential_controls`; then
  // the plan's own errors.
  static ExpOp make(std::shared_ptr<const LinearOperator> op, Complex coefficient, std::uint64_t max_degree,
                    std::uint64_t max_substeps, double tolerance);
  // The controls' test of `make` alone (its InvalidOptions).
  static void require_controls(Complex coefficient, std::uint64_t max_degree, std::uint64_t max_substeps,
                               double tolerance);

  const std::shared_ptr<const LinearOperator>& op() const noexcept { return op_; }
  Complex coefficient() const noexcept { return coefficient_; }
  std::uint64_t max_degree() const noexcept { return max_degree_; }
  std::uint64_t max_substeps() const noexcept { return max_substeps_; }
  double tolerance() const noexcept { return tolerance_; }
  const ExpmActionPlan& plan() const noexcept { return plan_; }

  // exp(c A) x as a new vector, with the length checks of `apply`.
  std::vector<Complex> action(std::span<const Complex> x) const;

  // LinearOperator: the wrapped operator's shape; a map without stored
  // entries, real form or shifted solver.
  Shape shape() const override { return op_->shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  // y = exp(c A) x; y is untouched on failure.
  void apply(std::span<const Complex> x, std::span<Complex> y) const override;
  bool is_real() const override { return false; }
  // UnsupportedBackend "real action requires an operator with real-valued storage".
  void apply_real(std::span<const double> x, std::span<double> y) const override;
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  ExpOp(std::shared_ptr<const LinearOperator> op, Complex coefficient, std::uint64_t max_degree,
        std::uint64_t max_substeps, double tolerance, ExpmActionPlan plan)
      : op_(std::move(op)),
        coefficient_(coefficient),
        max_degree_(max_degree),
        max_substeps_(max_substeps),
        tolerance_(tolerance),
        plan_(plan) {}

  std::shared_ptr<const LinearOperator> op_;
  Complex coefficient_;
  std::uint64_t max_degree_;
  std::uint64_t max_substeps_;
  double tolerance_;
  ExpmActionPlan plan_;
};

}  // namespace talvo
