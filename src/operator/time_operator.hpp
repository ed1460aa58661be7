#pragma once

#include <functional>
#include <memory>
#include <span>

#include "operator/linear_operator.hpp"

namespace talvo {

// A generator H(t) applied at a time.
class TimeDependentOperator {
 public:
  virtual ~TimeDependentOperator() = default;

  virtual Shape shape() const = 0;
  // y = H(t) x; x has length cols, y length rows.
  virtual void apply_at(double t, std::span<const Complex> x, std::span<Complex> y) const = 0;
  // y = (H(t) - k(t) I) x and k(t): the generator with a constant part k(t)
  // taken out and answered apart, so that a large multiple of the identity
  // (a large coefficient on an identity component) rounds nothing of the
  // rest. By default k = 0 and y = H(t) x.
  virtual Complex apply_split_at(double t, std::span<const Complex> x, std::span<Complex> y) const {
    apply_at(t, x, y);
    return Complex(0.0, 0.0);
  }
};

// A time-dependent generator over a shared action that writes all of y.
class TimeOperator final : public TimeDependentOperator {
 public:
  using Action = std::function<void(double, std::span<const Complex>, std::span<Complex>)>;
  // Writes (H(t) - k(t) I) x and answers k(t), as `apply_split_at`.
  using SplitAction = std::function<Complex(double, std::span<const Complex>, std::span<Complex>)>;

  // InvalidOptions "time-dependent operator requires an action" for a null
  // or empty action. A split action, where given, answers `apply_split_at`.
  TimeOperator(std::uint64_t rows, std::uint64_t cols, std::shared_ptr<const Action> action,
               std::shared_ptr<const SplitAction> split = nullptr);

  Shape shape() const override { return shape_; }
  // InvalidOptions "time-dependent operator time must be finite" for a
  // non-finite t, then the length check of `LinearOperator::apply`; both
  // leave y untouched without calling the action. y reaches the action as it
  // came, and the action's errors pass unchanged.
  void apply_at(double t, std::span<const Complex> x, std::span<Complex> y) const override;
  // The same checks; the split action where one was given, else the action
  // with k = 0.
  Complex apply_split_at(double t, std::span<const Complex> x, std::span<Complex> y) const override;

 private:
  Shape shape_;
  std::shared_ptr<const Action> action_;
  std::shared_ptr<const SplitAction> split_;
};

}  // namespace talvo
