#include "operator/time_operator.hpp"

#include <cmath>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

TimeOperator::TimeOperator(std::uint64_t rows, std::uint64_t cols, std::shared_ptr<const Action> action)
    : shape_{rows, cols}, action_(std::move(action)) {
  if (!action_ || !*action_) throw TalvoError::invalid_options("time-dependent operator requires an action");
}

void TimeOperator::apply_at(double t, std::span<const Complex> x, std::span<Complex> y) const {
  if (!finite(t)) throw TalvoError::invalid_options("time-dependent operator time must be finite");
  require_apply_lengths(shape_, x.size(), y.size());
  (*action_)(t, x, y);
}

}  // namespace talvo
