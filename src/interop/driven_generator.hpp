#pragma once

#include <memory>
#include <span>
#include <vector>

#include "interop/packed_operator_model.hpp"

namespace talvo {

// The generator s (F + sum_k c_k(t) O_k) of a driven model, applied at a
// time with coefficients from a source: the callable behind the model's
// time-dependent operator. Holds shared copies of the model's operators;
// copies of a generator share them too.
class DrivenGenerator {
 public:
  // InvalidOptions "time-dependent operator scale must be finite",
  // InvalidOptions "time-dependent evolution requires at least one operator
  // component", DimensionMismatch "time-dependent operator dimensions must be
  // positive", checked in that order.
  static DrivenGenerator make(PackedOperatorModel model, CoefficientSource source, Complex scale);
  // The component test of `make` alone (its InvalidOptions) for a model of
  // `components` components, and its dimension test for n states.
  static void require_components(std::size_t components);
  static void require_dimension(std::uint64_t n);

  // (n, n), n being the row count of the model's fixed part.
  Shape shape() const noexcept { return Shape{model_.fixed().rows(), model_.fixed().rows()}; }

  // y = s (F x + sum_k c_k(t) O_k x) with the source's coefficients at t.
  // InvalidOptions "time-dependent coefficient callback did not return {m}
  // finite values" when a coefficient is not finite; the source's errors and
  // those of the application pass unchanged.
  void operator()(double t, std::span<const Complex> x, std::span<Complex> y) const;

 private:
  DrivenGenerator(PackedOperatorModel model, CoefficientSource source, Complex scale)
      : model_(std::move(model)),
        source_(std::move(source)),
        scale_(scale),
        coefficients_(std::make_shared<std::vector<Complex>>(model_.component_count())) {}

  PackedOperatorModel model_;
  CoefficientSource source_;
  Complex scale_;
  // One coefficient buffer for the whole evolution, refilled at every call:
  // an evolution applies its generator on one thread, one call at a time.
  std::shared_ptr<std::vector<Complex>> coefficients_;
};

}  // namespace talvo
