/*
 * Wraps a square operator as the linear map exp(c A), doing the checks and planning once and the
 * Taylor work per vector. make tests its arguments, builds the plan from the operator's entries
 * and may swap the operator for a compressed-row copy. action and apply then run that stored plan
 * on the stored operator.
 */
#include "operator/exp_op.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo {

void ExpOp::require_controls(Complex coefficient, std::uint64_t max_degree, std::uint64_t max_substeps,
                             double tolerance) {
  require_exponential_controls(coefficient, max_degree, max_substeps, tolerance);
}

ExpOp ExpOp::make(std::shared_ptr<const LinearOperator> op, Complex coefficient, std::uint64_t max_degree,
                  std::uint64_t max_substeps, double tolerance) {
  if (!op) throw TalvoError::invalid_options("an exponential action requires an operator");
  const Shape shape = op->shape();
  if (shape.rows != shape.cols) throw TalvoError::dimension_mismatch("exponential action requires a square operator");
  require_controls(coefficient, max_degree, max_substeps, tolerance);
  ExpmActionPlan plan = ExpmActionPlan::make(*op, max_degree, max_substeps, coefficient, tolerance);
  // An action whose products would round at the trace shift's size reads
  // its operator in compressed rows: converted once here, not per vector.
  if (plan.shift_needs_rows()) {
    // Other kinds of operator stay as they are; for them the plan's apply throws if the shift's
    // rounding exceeds the tolerance. The plan made above stays valid after the swap, since make
    // fills it with numbers taken from the same matrix.
    if (const auto* stored = dynamic_cast<const Operator*>(op.get());
        stored != nullptr && stored->format() != MatrixFormat::Csr) {
      auto rows = std::make_shared<const Operator>(stored->converted(MatrixFormat::Csr));
      op = std::move(rows);
    }
  }
  return ExpOp(std::move(op), coefficient, max_degree, max_substeps, tolerance, plan);
}

std::vector<Complex> ExpOp::action(std::span<const Complex> x) const {
  const Shape shape = op_->shape();
  require_apply_lengths(shape, x.size(), shape.rows);
  return plan_.apply(*op_, x);
}

// The result is formed in a vector of its own and copied last, so an exception leaves y as it was.
void ExpOp::apply(std::span<const Complex> x, std::span<Complex> y) const {
  require_apply_lengths(op_->shape(), x.size(), y.size());
  const std::vector<Complex> result = plan_.apply(*op_, x);
  std::copy(result.begin(), result.end(), y.begin());
}

void ExpOp::apply_real(std::span<const double>, std::span<double>) const {
  throw TalvoError::unsupported_backend("real action requires an operator with real-valued storage");
}

}  // namespace talvo
