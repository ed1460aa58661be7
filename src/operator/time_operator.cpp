/*
 * Guards each product with H(t) by a check of the time and the vector lengths, then hands it to
 * callables that copies of the operator share.
 */
#include "operator/time_operator.hpp"

#include <cmath>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

TimeOperator::TimeOperator(std::uint64_t rows, std::uint64_t cols, std::shared_ptr<const Action> action,
                           std::shared_ptr<const SplitAction> split)
    : shape_{rows, cols}, action_(std::move(action)), split_(std::move(split)) {
  if (!action_ || !*action_) throw TalvoError::invalid_options("time-dependent operator requires an action");
  // An empty std::function counts as no split, so apply_split_at tests only the pointer and cannot
  // raise std::bad_function_call.
  if (split_ && !*split_) split_.reset();
}

void TimeOperator::apply_at(double t, std::span<const Complex> x, std::span<Complex> y) const {
  if (!finite(t)) throw TalvoError::invalid_options("time-dependent operator time must be finite");
  require_apply_lengths(shape_, x.size(), y.size());
  (*action_)(t, x, y);
}

Complex TimeOperator::apply_split_at(double t, std::span<const Complex> x, std::span<Complex> y) const {
  if (!split_) {
    // apply_at makes both checks itself, and k = 0 since y holds all of H(t) x.
    apply_at(t, x, y);
    return Complex(0.0, 0.0);
  }
  if (!finite(t)) throw TalvoError::invalid_options("time-dependent operator time must be finite");
  require_apply_lengths(shape_, x.size(), y.size());
  return (*split_)(t, x, y);
}

}  // namespace talvo
