/*
 * Prepares one exponential action and applies it to many columns, leaving the numerical work to
 * ExpOp and the spreading and ordering to the runtime.
 */
#include "dynamics/expm_multiply_parallel.hpp"

namespace talvo {

ExpmMultiplyParallel ExpmMultiplyParallel::make(std::shared_ptr<const LinearOperator> op,
                                                std::uint64_t max_degree, std::uint64_t max_substeps,
                                                Complex coefficient, double tolerance) {
  return ExpmMultiplyParallel(ExpOp::make(std::move(op), coefficient, max_degree, max_substeps, tolerance));
}

void ExpmMultiplyParallel::require_column_length(std::uint64_t length, std::uint64_t columns) {
  if (length != columns)
    throw TalvoError::dimension_mismatch("exponential batch column has the wrong length");
}

std::vector<std::vector<Complex>> ExpmMultiplyParallel::apply_batch_with_runtime(
    const CpuRuntime& runtime, std::span<const std::vector<Complex>> columns) const {
  const std::uint64_t d = exp_op_.shape().cols;
  return runtime.map_ordered(columns, [&](const std::vector<Complex>& x) {
    // The check runs inside the column's own task, so a wrong length surfaces as that column's
    // error through map_ordered, not as a test of the batch beforehand.
    require_column_length(x.size(), d);
    return exp_op_.action(x);
  });
}

}  // namespace talvo
