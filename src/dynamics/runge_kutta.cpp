#include "dynamics/runge_kutta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {
namespace {

// Interval ends within this distance (relative to max(|end|, 1)) count as
// reached.
constexpr double kEndTolerance = 0x1p-48;
// The first step of every output interval is at most this long.
constexpr double kFirstStep = 0.1;
// Step-doubling estimates at or below this share of the state's norm are
// rounding, not truncation: the two results differ in their last bits
// however short the step.
constexpr double kRoundingLevel = 0x1p-48;

double* as_doubles(Complex* p) noexcept { return reinterpret_cast<double*>(p); }
const double* as_doubles(const Complex* p) noexcept { return reinterpret_cast<const double*>(p); }

// The vectors of one Runge-Kutta step, reused from step to step.
struct Stages {
  explicit Stages(std::size_t n) : k1(n), k2(n), k3(n), k4(n), point(n) {}
  std::vector<Complex> k1, k2, k3, k4, point;
};

void derivative_into(const TimeDependentOperator& generator, double t, std::span<const Complex> x,
                     std::span<Complex> y, bool krylov) {
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  generator.apply_at(t, x, y);
  if (!krylov) return;
  // z (0, -1) written out, so that infinities and NaNs spread as in a full
  // complex product.
  double* v = as_doubles(y.data());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double re = v[2 * i];
    const double im = v[2 * i + 1];
    v[2 * i] = im + re * 0.0;
    v[2 * i + 1] = im * 0.0 - re;
  }
}

// point = y + c k, both parts scaled by the real c.
void stage_point(std::span<const Complex> y, double c, const std::vector<Complex>& k,
                 std::vector<Complex>& point) {
  const double* a = as_doubles(y.data());
  const double* b = as_doubles(k.data());
  double* out = as_doubles(point.data());
  for (std::size_t i = 0; i < 2 * point.size(); ++i) out[i] = a[i] + c * b[i];
}

void rk4_into(const TimeDependentOperator& generator, double t, std::span<const Complex> y, double h,
              bool krylov, Stages& s, std::vector<Complex>& out) {
  const double half = 0.5 * h;
  derivative_into(generator, t, y, s.k1, krylov);
  stage_point(y, half, s.k1, s.point);
  derivative_into(generator, t + half, s.point, s.k2, krylov);
  stage_point(y, half, s.k2, s.point);
  derivative_into(generator, t + half, s.point, s.k3, krylov);
  stage_point(y, h, s.k3, s.point);
  derivative_into(generator, t + h, s.point, s.k4, krylov);
  const double sixth = h / 6.0;
  const double* p1 = as_doubles(s.k1.data());
  const double* p2 = as_doubles(s.k2.data());
  const double* p3 = as_doubles(s.k3.data());
  const double* p4 = as_doubles(s.k4.data());
  const double* py = as_doubles(y.data());
  out.resize(y.size());
  double* po = as_doubles(out.data());
  for (std::size_t i = 0; i < 2 * y.size(); ++i) {
    double sum = (p2[i] + p2[i]) + p1[i];
    sum = (p3[i] + p3[i]) + sum;
    sum = sum + p4[i];
    po[i] = py[i] + sixth * sum;
  }
}

// ||a - b||.
double distance(const std::vector<Complex>& a, const std::vector<Complex>& b) noexcept {
  const double* pa = as_doubles(a.data());
  const double* pb = as_doubles(b.data());
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double re = pa[2 * i] - pb[2 * i];
    const double im = pa[2 * i + 1] - pb[2 * i + 1];
    sum += re * re + im * im;
  }
  return std::sqrt(sum);
}

// The checks of one column, in order.
void check_column(Shape shape, std::size_t n, const EvolutionOptions& options, double t0) {
  options.validate();
  if (!finite(t0) || t0 > options.times.front()) {
    throw TalvoError::invalid_options("initial time must be finite and no later than the first output time");
  }
  if (shape.rows != n || shape.cols != n) {
    throw TalvoError::dimension_mismatch("time-dependent operator and initial state do not match");
  }
}

// The states of one column at the output times; the column has been checked.
std::vector<std::vector<Complex>> evolve_column(const TimeDependentOperator& generator,
                                                std::span<const Complex> initial,
                                                const EvolutionOptions& options, double t0) {
  const std::size_t n = initial.size();
  const bool krylov = options.krylov;
  const double tolerance = options.tolerance;
  std::vector<Complex> psi(initial.begin(), initial.end());
  // The equation is linear: a state too large for its squared norm, or too
  // small for its norm to count as nonzero, is evolved scaled by a power of
  // two (exactly) to order one and recorded scaled back.
  const int exponent = order_one_scaling_exponent(psi);
  scale_by_power_of_two(psi, -exponent);
  const double initial_norm = vector_norm(psi);
  const bool rescale = krylov && initial_norm > kZeroTolerance;
  const bool finite_input = finite_state(initial);
  Stages stages(n);
  std::vector<Complex> whole(n), first_half(n), second_half(n);
  std::vector<std::vector<Complex>> states;
  states.reserve(options.times.size());

  // Each step may spend the share of its length in the whole trajectory
  // (at least 1): the step errors add up along the path, so the tolerance
  // holds for the trajectory however many output times it has.
  const double scale = std::max(options.times.back() - t0, 1.0);
  double previous = t0;
  for (const double target : options.times) {
    const double d = target - previous;
    if (d != 0.0) {
      const double end = previous + d;
      const double end_tolerance = std::max(std::fabs(end), 1.0) * kEndTolerance;
      double h = std::min(d, kFirstStep);
      double t = previous;
      std::uint64_t accepted = 0;
      while (end - t > end_tolerance) {
        if (accepted >= options.max_substeps) throw TalvoError::not_converged(accepted, std::fabs(end - t));
        if (t + h > end) h = end - t;
        const double half = 0.5 * h;
        rk4_into(generator, t, psi, h, krylov, stages, whole);
        rk4_into(generator, t, psi, half, krylov, stages, first_half);
        rk4_into(generator, t + half, first_half, half, krylov, stages, second_half);
        const double error = distance(whole, second_half);
        // A stage that overflowed leaves no usable estimate, and every later
        // step would be NaN as well.
        if (!finite(error)) throw non_finite_evolution(target);
        const double size = std::max(1.0, vector_norm(second_half));
        const double bound =
            std::min(1.0, std::max(kZeroTolerance, std::fabs(h) / scale)) * (size * tolerance);
        const double ratio = 0.9 * std::pow(bound / error, 0.2);
        double growth = 0.0;
        // A short step (the rest of an interval, say) has a bound below the
        // rounding of the state itself at tight tolerances: an estimate at
        // the rounding level is accepted, or such a step would shrink until
        // the budget ran out.
        if (bound >= error || error <= kRoundingLevel * size ||
            std::fabs(h) <= std::max(std::fabs(t), 1.0) * kZeroTolerance) {
          t += h;
          ++accepted;
          psi.swap(second_half);
          growth = error <= kZeroTolerance ? 2.0 : std::min(2.0, std::max(1.0, ratio));
        } else {
          growth = std::min(0.8, std::max(0.1, ratio));
        }
        h *= growth;
      }
    }
    if (finite_input && !finite_state(psi)) throw non_finite_evolution(target);
    if (rescale) {
      const double norm = vector_norm(psi);
      if (!finite(norm)) throw non_finite_evolution(target);
      if (norm <= kZeroTolerance) throw TalvoError::not_converged(options.max_substeps, norm);
      const double factor = initial_norm / norm;
      for (Complex& z : psi) z = Complex(z.real() * factor, z.imag() * factor);
    }
    states.push_back(psi);
    scale_by_power_of_two(states.back(), exponent);
    if (exponent != 0 && finite_input && !finite_state(states.back())) throw non_finite_evolution(target);
    previous = target;
  }
  return states;
}

}  // namespace

std::vector<Complex> time_derivative(const TimeDependentOperator& generator, double t,
                                     std::span<const Complex> x, bool krylov) {
  std::vector<Complex> y(x.size());
  derivative_into(generator, t, x, y, krylov);
  return y;
}

std::vector<Complex> rk4_step(const TimeDependentOperator& generator, double t, std::span<const Complex> y,
                              double h, bool krylov) {
  Stages stages(y.size());
  std::vector<Complex> out;
  rk4_into(generator, t, y, h, krylov, stages, out);
  return out;
}

StateTrajectory evolve_time_dependent_from(const std::shared_ptr<const TimeDependentOperator>& generator,
                                           std::span<const Complex> initial, EvolutionOptions options,
                                           double t0) {
  if (!generator) throw TalvoError::invalid_options("time-dependent evolution requires a generator");
  check_column(generator->shape(), initial.size(), options, t0);
  require_holdable_trajectory(options.times.size(), 1, initial.size());
  StateTrajectory trajectory;
  trajectory.states = evolve_column(*generator, initial, options, t0);
  trajectory.times = std::move(options.times);
  return trajectory;
}

StateBatchTrajectory evolve_time_dependent_batch_from(const TimeOperator& generator,
                                                      std::span<const std::vector<Complex>> columns,
                                                      EvolutionOptions options, double t0) {
  if (columns.empty()) throw TalvoError::invalid_options("a state batch must contain at least one column");
  const Shape shape = generator.shape();
  const std::size_t count = options.times.size();
  StateBatchTrajectory result;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    check_column(shape, columns[c].size(), options, t0);
    if (c == 0) {
      require_holdable_trajectory(count, columns.size(), shape.rows);
      result.states.assign(count, {});
      for (auto& slot : result.states) slot.reserve(columns.size());
    }
    std::vector<std::vector<Complex>> states = evolve_column(generator, columns[c], options, t0);
    for (std::size_t i = 0; i < count; ++i) result.states[i].push_back(std::move(states[i]));
  }
  result.times = std::move(options.times);
  return result;
}

}  // namespace talvo::solve
