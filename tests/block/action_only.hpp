#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "operator/operator.hpp"

namespace talvo::testing {

// A map that only offers its action, so the block code has to probe it.
class ActionOnly final : public LinearOperator {
 public:
  explicit ActionOnly(Operator op) : op_(std::move(op)) {}
  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return MatrixFormat::MatrixFree; }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override { op_.apply(x, y); }
  bool is_real() const override { return false; }
  void apply_real(std::span<const double>, std::span<double>) const override {}
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

 private:
  Operator op_;
};

}  // namespace talvo::testing
