#pragma once

#include <array>
#include <cstdint>
#include <limits>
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
  // The source is asked once for a time while it is among the kHeldTimes
  // distinct times used most recently: the stages of a Runge-Kutta step that
  // share a time, and the vectors of a batch stepped together, share one
  // call. InvalidOptions "time-dependent
  // coefficient callback did not return {m} finite values" when a
  // coefficient is not finite (nothing is held then); the source's errors
  // and those of the application pass unchanged.
  void operator()(double t, std::span<const Complex> x, std::span<Complex> y) const;
  // The same generator split as s (F - f I + sum_k c_k(t) (O_k - o_k I)) x,
  // written to y, and its constant part s (f + sum_k c_k(t) o_k), answered,
  // with f and o_k the trace shifts (the mean of the diagonal) of F and the
  // O_k: a large coefficient on a component near a multiple of the
  // identity rounds nothing of the rest.
  Complex split(double t, std::span<const Complex> x, std::span<Complex> y) const;

  // The distinct times whose coefficients are held, more than the six times
  // of one step with its two halves.
  static constexpr std::size_t kHeldTimes = 8;

 private:
  // The coefficients of the times used most recently, each slot stamped
  // with its last use (a new time takes the slot used longest ago); a slot
  // of time NaN (which equals no time) holds nothing.
  struct HeldCoefficients {
    explicit HeldCoefficients(std::size_t components) : values(kHeldTimes * components) {
      times.fill(std::numeric_limits<double>::quiet_NaN());
    }
    std::vector<Complex> values;
    std::array<double, kHeldTimes> times;
    std::array<std::uint64_t, kHeldTimes> used{};
    std::uint64_t clock = 0;
  };

  DrivenGenerator(PackedOperatorModel model, CoefficientSource source, Complex scale);

  // The coefficients at t, from the source unless held.
  std::span<const Complex> coefficients_at(double t) const;

  PackedOperatorModel model_;
  CoefficientSource source_;
  Complex scale_;
  // The trace shifts of F and of the O_k, in that order.
  std::shared_ptr<const std::vector<Complex>> shifts_;
  // Shared by the copies of the generator for the whole evolution: an
  // evolution applies its generator on one thread, one call at a time.
  std::shared_ptr<HeldCoefficients> held_;
};

}  // namespace talvo
