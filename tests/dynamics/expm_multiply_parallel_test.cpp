/*
 * Checks that ExpmMultiplyParallel applies the exponential of a coefficient times an operator to a
 * batch of columns with the same result for any tested thread count. Batches are compared exactly
 * with each other and with the single-vector action from exp_op(). A counting wrapper around the
 * operator measures the work done, which shows that a faulty column does not stop the others. The
 * operators are Heisenberg rings, and the columns come from a fixed formula, so runs are
 * repeatable.
 */
#include "dynamics/expm_multiply_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "operator/operator.hpp"
#include "solve/spin_chain_operator.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;

// 2^-53, half the spacing of doubles just above 1; the tests pass it as the tolerance.
constexpr double kUnitRoundoff = 0x1p-53;

// Counts applications of a wrapped operator.
class Counting final : public LinearOperator {
 public:
  explicit Counting(std::shared_ptr<const Operator> op) : op_(std::move(op)) {}
  Shape shape() const override { return op_->shape(); }
  MatrixFormat format() const override { return op_->format(); }
  void apply(std::span<const Complex> x, std::span<Complex> y) const override {
    ++applications;
    op_->apply(x, y);
  }
  // Reporting a complex operator steers callers to apply, where the counting happens. The real
  // variant below writes no output, so it must not be relied on for a result.
  bool is_real() const override { return false; }
  void apply_real(std::span<const double>, std::span<double>) const override {}
  std::optional<std::vector<Triplet>> stored_triplets() const override { return op_->triplets(); }
  std::unique_ptr<ShiftedLinearSolver> shifted_solver(double) const override { return nullptr; }

  // Atomic because a batch may call apply from several threads, and mutable because apply is
  // const. It also lets a test reset the count through a pointer to const.
  mutable std::atomic<std::uint64_t> applications{0};

 private:
  std::shared_ptr<const Operator> op_;
};

std::vector<std::vector<Complex>> sample_columns(std::uint64_t count, std::uint64_t n) {
  std::vector<std::vector<Complex>> columns(count, std::vector<Complex>(n));
  for (std::uint64_t c = 0; c < count; ++c) {
    for (std::uint64_t i = 0; i < n; ++i) {
      // The argument runs on from one column to the next: with n = 70, column 1 starts at 70.
      // Columns therefore differ, and a result stored in the wrong place would show.
      const double t = static_cast<double>(c * n + i);
      columns[c][i] = Complex(std::sin(0.37 * t + 1.0), std::cos(0.11 * t * t));
    }
  }
  return columns;
}

std::shared_ptr<const Operator> ring(std::uint64_t sites) {
  return std::make_shared<const Operator>(testing::heisenberg_operator(sites, MatrixFormat::Csr));
}

TEST(ExpmMultiplyParallel, ResultsDoNotDependOnThreadCount) {
  const auto h = ring(10);
  const auto expm = ExpmMultiplyParallel::make(h, 55, 10000, {0.0, -1.0}, kUnitRoundoff);
  EXPECT_EQ(expm.shape(), h->shape());
  const auto columns = sample_columns(64, h->rows());
  const auto serial = expm.apply_batch_with_runtime(CpuRuntime::make(1), columns);
  const auto parallel = expm.apply_batch_with_runtime(CpuRuntime::make(8), columns);
  ASSERT_EQ(serial.size(), 64u);
  // Exact equality, not a tolerance: the number of threads may not change even the last bit.
  EXPECT_EQ(serial, parallel);
  // Each column is the single-vector action, and the propagator is unitary.
  EXPECT_EQ(serial[17], expm.exp_op().action(columns[17]));
  double in = 0.0;
  double out = 0.0;
  for (std::size_t i = 0; i < columns[5].size(); ++i) {
    in += std::norm(columns[5][i]);
    out += std::norm(serial[5][i]);
  }
  // Both sums are squared norms, so the bound is relative to the input's.
  EXPECT_NEAR(out, in, 1e-12 * in);
}

TEST(ExpmMultiplyParallel, WrongColumnFailsAfterTheOthersAreComputed) {
  const auto counting = std::make_shared<const Counting>(ring(8));
  const auto expm = ExpmMultiplyParallel::make(counting, 55, 10000, {0.0, -2.0}, kUnitRoundoff);
  auto columns = sample_columns(4, 70);
  std::uint64_t expected = 0;
  // Measures what the three good columns cost one at a time; column 2 is left out because it is
  // shortened below.
  for (const std::uint64_t c : {0, 1, 3}) {
    const std::uint64_t before = counting->applications;
    expm.exp_op().action(columns[c]);
    expected += counting->applications - before;
  }
  ASSERT_GT(expected, 0u);
  columns[2].pop_back();
  // Drops the counts of the single runs so that only the batch is measured.
  counting->applications = 0;
  expect_error([&] { expm.apply_batch_with_runtime(CpuRuntime::make(4), columns); },
               ErrorKind::DimensionMismatch,
               "dimension mismatch: exponential batch column has the wrong length");
  // Equality means that the good columns were computed in full and the wrong one cost no
  // application.
  EXPECT_EQ(counting->applications.load(), expected);
}

TEST(ExpmMultiplyParallel, EmptyBatchZeroCoefficientAndConstructionErrors) {
  const auto h = ring(6);
  {
    const auto expm = ExpmMultiplyParallel::make(h, 55, 10000, {0.0, -1.0}, kUnitRoundoff);
    EXPECT_TRUE(expm.apply_batch_with_runtime(CpuRuntime::make(8), {}).empty());
  }
  const auto columns = sample_columns(3, h->rows());
  const auto identity = ExpmMultiplyParallel::make(h, 55, 10000, {0.0, 0.0}, kUnitRoundoff);
  // A zero coefficient makes the exponential the identity, and the columns must come back exactly.
  EXPECT_EQ(identity.apply_batch_with_runtime(CpuRuntime::make(8), columns), columns);

  const auto wide = std::make_shared<const Operator>(Operator::from_dense(1, 2, {{1, 0}, {1, 0}}));
  expect_error(
      [&] {
        // The controls are invalid too, so this shows that the shape is checked before them.
        ExpmMultiplyParallel::make(wide, 0, 0, {0, 0}, -1.0);
      },
      ErrorKind::DimensionMismatch, "dimension mismatch: exponential action requires a square operator");
  expect_error(
      [&] {
        // A zero coefficient does not excuse a bad tolerance: the controls are checked at
        // construction.
        ExpmMultiplyParallel::make(h, 55, 10000, {0, 0}, 0.0);
      },
      ErrorKind::InvalidOptions, "invalid options: exponential action controls must be positive: tolerance is 0");
}

}  // namespace
}  // namespace talvo
