#include "interop/driven_generator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "core/exact_arithmetic.hpp"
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

namespace {

// The mean of a square operator's diagonal, formed exactly at its entries'
// own scale (finite wherever they are), so that opposite entries cancel
// whatever their order; 0 where it is not finite.
Complex trace_shift(const Operator& op) {
  const std::optional<Complex> mean = op.diagonal_mean();
  return mean && finite(*mean) ? *mean : Complex(0.0, 0.0);
}

// a b with the parts that are zero in either factor left out, so that an
// infinite part meets no zero (the scales are 1 and -i).
Complex product_of_parts(Complex a, Complex b) noexcept {
  const auto times = [](double u, double v) { return u == 0.0 || v == 0.0 ? 0.0 : u * v; };
  return Complex(times(a.real(), b.real()) - times(a.imag(), b.imag()),
                 times(a.real(), b.imag()) + times(a.imag(), b.real()));
}

}  // namespace

DrivenGenerator::DrivenGenerator(PackedOperatorModel model, CoefficientSource source, Complex scale)
    : model_(std::move(model)),
      source_(std::move(source)),
      scale_(scale),
      held_(std::make_shared<HeldCoefficients>(model_.component_count())) {
  std::vector<Complex> shifts;
  shifts.reserve(model_.component_count() + 1);
  shifts.push_back(trace_shift(model_.fixed()));
  if (const QuantumOperator* components = model_.components()) {
    for (const QuantumComponent& c : components->components()) shifts.push_back(trace_shift(c.op));
  }
  shifts_ = std::make_shared<const std::vector<Complex>>(std::move(shifts));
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

Complex DrivenGenerator::split(double t, std::span<const Complex> x, std::span<Complex> y) const {
  const std::span<const Complex> coefficients = coefficients_at(t);
  const std::vector<Complex>& shifts = *shifts_;
  // Each operator less its own shift, before its coefficient multiplies:
  // a component that is a multiple of the identity adds exactly nothing.
  const auto shifted = [&](const Operator& op, Complex shift, std::span<Complex> out) {
    if (shift == Complex(0.0, 0.0)) {
      op.apply(x, out);
    } else {
      op.apply_shifted(shift, x, out);
    }
  };
  shifted(model_.fixed(), shifts[0], y);
  CarriedSum constant;
  constant.add(shifts[0]);
  if (const QuantumOperator* components = model_.components()) {
    std::vector<Complex> scratch(y.size(), Complex(0.0, 0.0));
    const std::vector<QuantumComponent>& parts = components->components();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Complex c = coefficients[k];
      shifted(parts[k].op, shifts[k + 1], scratch);
      for (std::size_t i = 0; i < y.size(); ++i) y[i] += c * scratch[i];
      constant.add(product_of_parts(c, shifts[k + 1]));
    }
  }
  for (Complex& v : y) v *= scale_;
  return product_of_parts(scale_, constant.value());
}

TimeOperator PackedOperatorModel::time_operator_scaled(CoefficientSource source, Complex scale) const {
  DrivenGenerator generator = DrivenGenerator::make(*this, std::move(source), scale);
  const Shape shape = generator.shape();
  auto split = std::make_shared<const TimeOperator::SplitAction>(
      [generator](double t, std::span<const Complex> x, std::span<Complex> y) { return generator.split(t, x, y); });
  return TimeOperator(shape.rows, shape.cols, std::make_shared<const TimeOperator::Action>(std::move(generator)),
                      std::move(split));
}

}  // namespace talvo
