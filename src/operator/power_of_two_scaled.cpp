/*
 * Runs an operator A as 2^k A without touching its stored entries, and measures the exponent k of
 * an operator's scale. Products and solves go to the unscaled operator first, and only their
 * results are multiplied by a power of two, so the wrapper and its solver hold little more than
 * the exponent. The scale is read from stored entries where there are any to read, and otherwise
 * probed with one product against a fixed vector.
 */
#include "operator/power_of_two_scaled.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "core/memory_limits.hpp"
#include "core/order_one_scale.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"

namespace talvo {

namespace {

// (A - sigma I)^-1 of the scaled operator 2^k A: 2^-k (A - 2^-k sigma I)^-1.
class ScaledShiftSolver final : public ShiftedLinearSolver {
 public:
  // `inner` must already solve with A at the shift 2^-k sigma; this class only rescales its result
  // and never sees the shift.
  ScaledShiftSolver(std::unique_ptr<ShiftedLinearSolver> inner, int exponent)
      : inner_(std::move(inner)), exponent_(exponent) {}
  void solve(std::span<const Complex> b, std::span<Complex> out) const override {
    inner_->solve(b, out);
    scale_by_power_of_two(out, -exponent_);
  }
  bool supports_real() const override { return inner_->supports_real(); }
  void solve_real(std::span<const double> b, std::span<double> out) const override {
    inner_->solve_real(b, out);
    for (double& v : out) v = std::ldexp(v, -exponent_);
  }

 private:
  std::unique_ptr<ShiftedLinearSolver> inner_;
  int exponent_;
};

// Starts from 0, so an empty span gives 0, which operator_scale_exponent treats as no scale.
double largest_part(std::span<const double> values) noexcept {
  double largest = 0.0;
  for (const double v : values) largest = std::fmax(largest, std::fabs(v));
  return largest;
}

// Views n complex values as 2n doubles, real and imaginary parts alternating. The result is the
// largest part, not the largest modulus: 3-4i counts as 4, not 5.
double largest_part(std::span<const Complex> values) noexcept {
  return largest_part(std::span<const double>(reinterpret_cast<const double*>(values.data()), 2 * values.size()));
}

double largest_stored(const ValueArray& values) noexcept {
  return values.is_real() ? largest_part(values.real_values()) : largest_part(values.complex_values());
}

// The largest part of the stored entries, NaN for a non-finite one.
double largest_stored(const Operator& op) noexcept {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Dense and Dia keep complex values directly; the remaining formats hold a ValueArray that
        // may be real, so they take the overload that checks.
        if constexpr (std::is_same_v<S, Dense>) {
          return largest_part(std::span<const Complex>(s.values));
        } else if constexpr (std::is_same_v<S, Dia>) {
          return largest_part(std::span<const Complex>(s.data));
        } else {
          return largest_stored(s.values);
        }
      },
      op.storage());
}

// Parts in [1/2, 1) that no sign pattern or constant vector matches.
double probe_part(std::uint64_t i) noexcept {
  // Multiples of this constant modulo 1 spread without repeating a short pattern: i = 0, 1, 2 give
  // about 0.5, 0.809, 0.618. The modulus keeps the index exactly representable as a double.
  constexpr double kGolden = 0.6180339887498949;
  const double x = static_cast<double>(i % (std::uint64_t{1} << 52)) * kGolden;
  return 0.5 + 0.5 * (x - std::floor(x));
}

double largest_probed(const LinearOperator& op) {
  const std::uint64_t n = op.shape().cols;
  if (op.shape().rows != n || n == 0) return 0.0;
  if (op.is_real()) {
    // The factor 2 counts both vectors allocated below, x and y.
    if (!holdable(n, 2 * sizeof(double))) return 0.0;
    std::vector<double> x(n);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = probe_part(i);
    std::vector<double> y(n);
    op.apply_real(x, y);
    return largest_part(std::span<const double>(y));
  }
  if (!holdable(n, 2 * sizeof(Complex))) return 0.0;
  std::vector<Complex> x(n);
  // Imaginary parts continue the sequence at i + n, so they differ from the real parts.
  for (std::uint64_t i = 0; i < n; ++i) x[i] = Complex(probe_part(i), probe_part(i + n));
  std::vector<Complex> y(n);
  op.apply(x, y);
  return largest_part(std::span<const Complex>(y));
}

}  // namespace

void PowerOfTwoScaled::apply(std::span<const Complex> x, std::span<Complex> y) const {
  op_.apply(x, y);
  scale_by_power_of_two(y, exponent_);
}

void PowerOfTwoScaled::apply_real(std::span<const double> x, std::span<double> y) const {
  op_.apply_real(x, y);
  if (exponent_ == 0) return;
  for (double& v : y) v = std::ldexp(v, exponent_);
}

// With exponent 2 and sigma 3 this is 0.75, because 4A - 3I = 4(A - 0.75I).
double PowerOfTwoScaled::unscaled_shift(double sigma) const noexcept { return std::ldexp(sigma, -exponent_); }

std::unique_ptr<ShiftedLinearSolver> PowerOfTwoScaled::scaled_solver(
    std::unique_ptr<ShiftedLinearSolver> unscaled) const {
  if (!unscaled) return nullptr;
  return std::make_unique<ScaledShiftSolver>(std::move(unscaled), exponent_);
}

std::unique_ptr<ShiftedLinearSolver> PowerOfTwoScaled::shifted_solver(double sigma) const {
  return scaled_solver(op_.shifted_solver(unscaled_shift(sigma)));
}

int operator_scale_exponent(const LinearOperator& op) {
  double largest = 0.0;
  if (const auto* stored = dynamic_cast<const Operator*>(&op)) {
    largest = largest_stored(*stored);
  } else {
    try {
      largest = largest_probed(op);
    } catch (const TalvoError&) {
      // The solve meets the same failure and reports it.
      return 0;
    }
  }
  // std::ilogb returns special integers for zero, infinity and NaN, which must not be used as
  // exponents.
  if (!std::isfinite(largest) || largest == 0.0) return 0;
  // Rounds down: 10 gives 3 and 0.3 gives -2, so dividing by 2^e leaves the largest value in [1,
  // 2).
  return std::ilogb(largest);
}

}  // namespace talvo
