#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "operator/exp_op.hpp"
#include "runtime/cpu_runtime.hpp"

namespace talvo {

// A prepared exp(c A) applied to batches of columns on a CPU runtime. The
// Taylor plan is computed once, when the object is made; immutable and
// shareable across requests.
class ExpmMultiplyParallel {
 public:
  // `ExpOp::make` with the same arguments; its errors unchanged.
  static ExpmMultiplyParallel make(std::shared_ptr<const LinearOperator> op, std::uint64_t max_degree,
                                   std::uint64_t max_substeps, Complex coefficient, double tolerance);

  const ExpOp& exp_op() const noexcept { return exp_op_; }
  Shape shape() const { return exp_op_.shape(); }

  // exp(c A) x for every column, in column order, spread over the runtime's
  // workers. A column of the wrong length is DimensionMismatch "exponential
  // batch column has the wrong length"; every column is computed before the
  // error of the lowest failing one is thrown.
  std::vector<std::vector<Complex>> apply_batch_with_runtime(
      const CpuRuntime& runtime, std::span<const std::vector<Complex>> columns) const;

  // The length test of a column: DimensionMismatch "exponential batch
  // column has the wrong length" unless `length` is the operator's `columns`.
  static void require_column_length(std::uint64_t length, std::uint64_t columns);

 private:
  explicit ExpmMultiplyParallel(ExpOp exp_op) : exp_op_(std::move(exp_op)) {}

  ExpOp exp_op_;
};

}  // namespace talvo
