#include "interop/driven_generator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

DrivenGenerator DrivenGenerator::make(PackedOperatorModel model, CoefficientSource source, Complex scale) {
  if (!(finite(scale))) {
    throw TalvoError::invalid_options("time-dependent operator scale must be finite");
  }
  require_components(model.component_count());
  require_dimension(model.fixed().rows());
  return DrivenGenerator(std::move(model), std::move(source), scale);
}

void DrivenGenerator::require_components(std::size_t components) {
  if (components == 0) {
    throw TalvoError::invalid_options("time-dependent evolution requires at least one operator component");
  }
}

void DrivenGenerator::require_dimension(std::uint64_t n) {
  if (n == 0) throw TalvoError::dimension_mismatch("time-dependent operator dimensions must be positive");
}

std::span<const Complex> DrivenGenerator::coefficients_at(double t) const {
  const std::size_t m = model_.component_count();
  HeldCoefficients& held = *held_;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < kHeldTimes; ++i) {
    if (held.times[i] == t) {
      held.used[i] = ++held.clock;
      return std::span<const Complex>(held.values).subspan(i * m, m);
    }
    if (held.used[i] < held.used[slot]) slot = i;
  }
  // The slot used longest ago takes the new time; it holds the time only
  // once its values passed the test.
  const std::span<Complex> coefficients = std::span<Complex>(held.values).subspan(slot * m, m);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  held.times[slot] = nan;
  std::fill(coefficients.begin(), coefficients.end(), Complex(nan, nan));
  source_(t, coefficients);
  for (const Complex& c : coefficients) {
    if (!(finite(c))) {
      throw TalvoError::invalid_options("time-dependent coefficient callback did not return " +
                                        std::to_string(m) + " finite values");
    }
  }
  held.times[slot] = t;
  held.used[slot] = ++held.clock;
  return coefficients;
}

void DrivenGenerator::operator()(double t, std::span<const Complex> x, std::span<Complex> y) const {
  model_.apply_coefficients(coefficients_at(t), x, y);
  for (Complex& v : y) v *= scale_;
}

TimeOperator PackedOperatorModel::time_operator_scaled(CoefficientSource source, Complex scale) const {
  DrivenGenerator generator = DrivenGenerator::make(*this, std::move(source), scale);
  const Shape shape = generator.shape();
  return TimeOperator(shape.rows, shape.cols,
                      std::make_shared<const TimeOperator::Action>(std::move(generator)));
}

}  // namespace talvo
