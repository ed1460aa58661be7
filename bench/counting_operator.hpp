#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "operator/operator.hpp"

namespace talvo::bench {

// An operator that counts its applications (complex and real), to report
// them beside a timing. It keeps no entry list of its own.
class CountingOperator final : public LinearOperator {
 public:
  explicit CountingOperator(const Operator& op) : op_(op) {}
  Shape shape() const override { return op_.shape(); }
  MatrixFormat format() const override { return op_.format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override {
    ++applications;
    op_.apply(x, y);
  }
  bool is_real() const override { return op_.is_real(); }
  void apply_real(std::span<const double> x, std::span<double> y) const override {
    ++applications;
    op_.apply_real(x, y);
  }
  std::optional<std::vector<Triplet>> stored_triplets() const override { return std::nullopt; }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

  mutable std::atomic<std::uint64_t> applications{0};

 private:
  const Operator& op_;
};

}  // namespace talvo::bench
