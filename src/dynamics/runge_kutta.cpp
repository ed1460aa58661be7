#include "dynamics/runge_kutta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "dynamics/precision_floor.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {
namespace {

// The first step of every output interval is at most this long.
constexpr double kFirstStep = 0.1;
// Step-doubling estimates at or below this share of the state's norm are
// rounding, not truncation: the two results differ in their last bits
// however short the step.
constexpr double kRoundingLevel = 0x1p-48;
// The error that rounding leaves over a path of length t at a generator's
// scale s when the tolerance shortens the steps to the rounding level: each
// step's rounding (about 6e-14 s t in all) and the rounding of the clock at
// every step turned into phase (about 1e-14 (s t)^2), upper estimates of the
// errors measured (5e-14 at s t = 1, 8e-12 at 30, 5e-9 at 1000). The clock's
// part, at a tenth of the least measured (5e-16 (s t)^2), is what no step
// length beats: real-time evolution refuses a tolerance below it before its
// first step.
constexpr double kStepRounding = 6e-14;
constexpr double kClockRounding = 1e-14;
constexpr double kUnreachableClockRounding = 5e-16;

double* as_doubles(Complex* p) noexcept { return reinterpret_cast<double*>(p); }
const double* as_doubles(const Complex* p) noexcept { return reinterpret_cast<const double*>(p); }

// The vectors of one Runge-Kutta step, reused from step to step.
struct Stages {
  explicit Stages(std::size_t n) : k1(n), k2(n), k3(n), k4(n), point(n) {}
  std::vector<Complex> k1, k2, k3, k4, point;
};

// y = H(t) x (times -i when `krylov` is set) - shift x. The generator's
// constant part k (a multiple of the identity it answers apart) joins as
// the multiple -i k (or k) of x after the rest is formed, so that its size
// rounds nothing of the rest; for a `normalised` state, rescaled to its norm
// after every step, the real part of that multiple changes only the norm and
// is left out.
void derivative_into(const TimeDependentOperator& generator, double t, std::span<const Complex> x,
                     std::span<Complex> y, bool krylov, double shift = 0.0, bool normalised = false) {
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  const Complex constant = generator.apply_split_at(t, x, y);
  const double lambda_re = normalised ? 0.0 : (krylov ? constant.imag() : constant.real());
  const double lambda_im = krylov ? -constant.real() : constant.imag();
  const bool joins = lambda_re != 0.0 || lambda_im != 0.0;
  if (!krylov && shift == 0.0 && !joins) return;
  // z (0, -1) written out, so that infinities and NaNs spread as in a full
  // complex product.
  double* v = as_doubles(y.data());
  const double* px = as_doubles(x.data());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double re = v[2 * i];
    const double im = v[2 * i + 1];
    double out_re = re;
    double out_im = im;
    if (krylov) {
      out_re = im + re * 0.0;
      out_im = im * 0.0 - re;
    }
    if (joins) {
      const double xr = px[2 * i];
      const double xi = px[2 * i + 1];
      if (lambda_re != 0.0) {
        out_re += lambda_re * xr;
        out_im += lambda_re * xi;
      }
      if (lambda_im != 0.0) {
        out_re -= lambda_im * xi;
        out_im += lambda_im * xr;
      }
    }
    if (shift != 0.0) {
      out_re -= shift * px[2 * i];
      out_im -= shift * px[2 * i + 1];
    }
    v[2 * i] = out_re;
    v[2 * i + 1] = out_im;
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

// The rest of one Runge-Kutta step of length h from y at the time
// origin + offset, whose first stage s.k1 has been evaluated unshifted: every
// stage is shifted by `shift` (the first one here). The stage times are
// formed from the offset, so that a step far from the origin loses nothing
// of its length and the generator sees the true time.
void rk4_from_first_stage(const TimeDependentOperator& generator, double origin, double offset,
                          std::span<const Complex> y, double h, bool krylov, double shift, bool normalised,
                          Stages& s, std::vector<Complex>& out) {
  const double half = 0.5 * h;
  if (shift != 0.0) {
    double* p1 = as_doubles(s.k1.data());
    const double* py = as_doubles(y.data());
    for (std::size_t i = 0; i < 2 * y.size(); ++i) p1[i] -= shift * py[i];
  }
  stage_point(y, half, s.k1, s.point);
  derivative_into(generator, origin + (offset + half), s.point, s.k2, krylov, shift, normalised);
  stage_point(y, half, s.k2, s.point);
  derivative_into(generator, origin + (offset + half), s.point, s.k3, krylov, shift, normalised);
  stage_point(y, h, s.k3, s.point);
  derivative_into(generator, origin + (offset + h), s.point, s.k4, krylov, shift, normalised);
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

void rk4_into(const TimeDependentOperator& generator, double origin, double offset,
              std::span<const Complex> y, double h, bool krylov, double shift, bool normalised, Stages& s,
              std::vector<Complex>& out) {
  derivative_into(generator, origin + offset, y, s.k1, krylov, 0.0, normalised);
  rk4_from_first_stage(generator, origin, offset, y, h, krylov, shift, normalised, s, out);
}

// Re <x, k> / ||x||^2 and ||k - rate x|| / ||x|| for the norm's rate of change
// `rate` (or 0 when `measure_rate` is clear): how fast the equation changes
// the norm of x, and the generator's scale as x sees it once that is
// removed.
struct StageRates {
  double norm_rate = 0.0;
  double scale = 0.0;
};

StageRates stage_rates(std::span<const Complex> x, const std::vector<Complex>& k,
                       bool measure_rate) noexcept {
  const double* px = as_doubles(x.data());
  const double* pk = as_doubles(k.data());
  double dot = 0.0;
  double xx = 0.0;
  double kk = 0.0;
  for (std::size_t i = 0; i < 2 * x.size(); ++i) {
    dot += px[i] * pk[i];
    xx += px[i] * px[i];
    kk += pk[i] * pk[i];
  }
  StageRates r;
  const auto inside = [](double sum) { return sum >= 0x1p-900 && sum <= 0x1p900; };
  if (inside(xx) && (inside(kk) || kk == 0.0)) {
    if (measure_rate) r.norm_rate = dot / xx;
    // ||k - rate x||^2 = ||k||^2 - 2 rate dot + rate^2 ||x||^2.
    const double shifted = kk - r.norm_rate * (2.0 * dot - r.norm_rate * xx);
    r.scale = std::sqrt(std::fmax(shifted, 0.0) / xx);
    return r;
  }
  // Squares that leave the double range (a generator's scale near 1e154 or
  // beyond, a state far from order one): the same sums over x and k each
  // scaled by the power of two of its largest part, the rates scaled back,
  // so that only a rate that itself overflows is infinite.
  double largest_x = 0.0;
  double largest_k = 0.0;
  for (std::size_t i = 0; i < 2 * x.size(); ++i) {
    largest_x = std::fmax(largest_x, std::fabs(px[i]));
    largest_k = std::fmax(largest_k, std::fabs(pk[i]));
  }
  if (!(largest_x > 0.0) || !std::isfinite(largest_x)) return r;
  if (std::isnan(kk) || !std::isfinite(largest_k)) {
    r.scale = std::isnan(kk) ? kk : std::numeric_limits<double>::infinity();
    return r;
  }
  const int ex = std::ilogb(largest_x);
  const int ek = largest_k > 0.0 ? std::ilogb(largest_k) : 0;
  dot = 0.0;
  xx = 0.0;
  kk = 0.0;
  for (std::size_t i = 0; i < 2 * x.size(); ++i) {
    const double sx = std::ldexp(px[i], -ex);
    const double sk = std::ldexp(pk[i], -ek);
    dot += sx * sk;
    xx += sx * sx;
    kk += sk * sk;
  }
  const double rate = measure_rate ? dot / xx : 0.0;
  if (measure_rate) r.norm_rate = std::ldexp(rate, ek - ex);
  const double shifted = kk - rate * (2.0 * dot - rate * xx);
  r.scale = std::ldexp(std::sqrt(std::fmax(shifted, 0.0) / xx), ek - ex);
  return r;
}

// UnsupportedBackend for a state that, to be rescaled to its initial norm,
// would have to be divided by a norm of at most 2^-52.
TalvoError lost_norm(double time, double norm) {
  return TalvoError::unsupported_backend("time evolution to t = " + format_shortest(time) +
                                         " left a state of norm " + format_shortest(norm) +
                                         ", which cannot be rescaled to the initial norm");
}

// The distance between adjacent doubles at |t|.
double time_resolution(double t) noexcept {
  const double a = std::fabs(t);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// InvalidOptions for a path whose length itself is resolved too coarsely for
// the generator's scale and the tolerance: no nearer origin helps.
TalvoError unresolvable_path(double scale, double now, double tolerance, double length) {
  return TalvoError::invalid_options(
      "the generator's scale " + format_shortest(scale) + " at time " + format_shortest(now) +
      " and the tolerance " + format_shortest(tolerance) + " are out of range: a path of length " +
      format_shortest(length) +
      " cannot be resolved in doubles to that accuracy; rescale the coefficients "
      "or loosen the tolerance");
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

// The budget that answers when the rest of the path takes steps as long as
// the `rate` (steps per unit of time) of the interval that ran out: enough
// for the longest output interval from `pending` on, with a tenth to spare
// for steps that shorten.
constexpr double kBudgetSlack = 1.1;

// The refusal of an output interval that needs more steps than the budget:
// the settings to change, with the budget that answers at the rate of steps
// so far (when that is a number).
std::string substep_budget_remedy(const EvolutionOptions& options, std::size_t pending, double t0,
                                  double rate) {
  double longest = 0.0;
  for (std::size_t j = pending; j < options.times.size(); ++j)
    longest = std::fmax(longest, options.times[j] - (j == 0 ? t0 : options.times[j - 1]));
  const double enough = std::ceil(kBudgetSlack * rate * longest);
  std::string text =
      "raise max_substeps (now " + std::to_string(options.max_substeps) +
      ", the Runge-Kutta steps allowed between two output times; the residual is the time still to "
      "go to the pending one)";
  if (enough > static_cast<double>(options.max_substeps) && enough < 1e18)
    text += " to at least " + std::to_string(static_cast<std::uint64_t>(enough));
  return text + " or loosen the tolerance (now " + format_shortest(options.tolerance) +
         "), or add output times in between";
}

// Steps per unit of time at a generator's scale s, over a path of length L
// at the tolerance tol, are about kStepsPerScale * s * (s L / tol)^(1/4): the
// step-doubling estimate of a step h, about (s h)^5 / 100, meets its share
// h / L of the tolerance. Measured 0.3 to 0.34 in place of the 0.5 here,
// whose margin covers a scale that grows along the path by a half.
constexpr double kStepsPerScale = 0.5;

// "; so changed, raise max_substeps (now N) to at least M" for a path of
// `length` whose longest interval is `longest`, at the tolerance
// `tolerance`: the steps the integrator takes there, about kStepsPerScale
// s (s L / tolerance)^(1/4) per unit of time; nothing where the budget
// already covers them.
std::string budget_for(const EvolutionOptions& options, double scale, double length, double longest,
                       double tolerance) {
  if (!(tolerance > 0.0) || !(scale > 0.0) || !(length > 0.0)) return {};
  const double steps = std::ceil(kStepsPerScale * scale * std::pow(scale * length / tolerance, 0.25) * longest);
  if (!(steps > static_cast<double>(options.max_substeps)) || !(steps < 1e18)) return {};
  return "; so changed, raise max_substeps (now " + std::to_string(options.max_substeps) + ") to at least " +
         std::to_string(static_cast<std::uint64_t>(steps));
}

// The longest output interval, from `t0` on.
double longest_interval(const EvolutionOptions& options, double t0) {
  double longest = 0.0;
  for (std::size_t j = 0; j < options.times.size(); ++j)
    longest = std::fmax(longest, options.times[j] - (j == 0 ? t0 : options.times[j - 1]));
  return longest;
}

// The budget at the advised tolerance `advised` over the path as given.
std::string budget_at_tolerance(const EvolutionOptions& options, double t0, double scale, double advised) {
  return budget_for(options, scale, options.times.back() - t0, longest_interval(options, t0), advised);
}

// The budget over a path shortened to `shorter`, at the tolerance given.
std::string budget_at_path(const EvolutionOptions& options, double t0, double scale, double shorter) {
  return budget_for(options, scale, shorter, std::fmin(longest_interval(options, t0), shorter), options.tolerance);
}

}  // namespace

void require_time_dependent_state(Shape shape, std::size_t length) {
  if (shape.rows != length || shape.cols != length) {
    throw TalvoError::dimension_mismatch("time-dependent operator and initial state do not match");
  }
}

void validate_initial_time(std::span<const double> times, double t0) {
  if (!finite(t0) || t0 > times.front()) {
    throw TalvoError::invalid_options("initial time must be finite and no later than the first output time");
  }
}

namespace {

// The checks of one column, in order.
void check_column(Shape shape, std::size_t n, const EvolutionOptions& options, double t0) {
  options.validate();
  validate_initial_time(options.times, t0);
  require_time_dependent_state(shape, n);
}

// One column of a batch stepped together: its state, scaled by 2^exponent,
// and the result of the trial step under way.
struct Column {
  explicit Column(std::span<const Complex> initial, bool keep_norm)
      : psi(initial.begin(), initial.end()), trial(initial.size()), finite_input(finite_state(initial)) {
    // The equation is linear: the state is evolved scaled by a power of two
    // (exactly) to order one and recorded scaled back, so that the tolerance
    // is relative to the state whatever its norm.
    exponent = order_one_scaling_exponent(psi);
    scale_by_power_of_two(psi, -exponent);
    initial_norm = vector_norm(psi);
    rescale = keep_norm && initial_norm > kZeroTolerance;
  }
  std::vector<Complex> psi;
  std::vector<Complex> trial;
  int exponent = 0;
  double initial_norm = 0.0;
  bool rescale = false;
  bool finite_input = true;
  // The rate at which the equation changes the norm at the trial's start,
  // and the generator's scale there once that rate is removed.
  double norm_rate = 0.0;
  double scale = 0.0;
  // The norm of the trial's result.
  double trial_norm = 0.0;
};

// The states of the columns at the output times, as states[time][column];
// the columns have been checked. The batch takes its steps together, under
// one step control: a step is accepted when every column's estimate meets
// its own bound, and grows or shrinks as the column furthest from its bound
// allows, so that each column is as accurate as when stepped alone and the
// generator is asked at the same times for all of them.
std::vector<std::vector<std::vector<Complex>>> evolve_columns(const TimeDependentOperator& generator,
                                                              std::span<const std::vector<Complex>> initial,
                                                              const EvolutionOptions& options, double t0) {
  const std::size_t n = initial.front().size();
  const bool krylov = options.krylov;
  const double tolerance = options.tolerance;
  std::vector<Column> columns;
  columns.reserve(initial.size());
  for (const std::vector<Complex>& column : initial) columns.emplace_back(column, options.keep_norm);
  Stages stages(n);
  std::vector<Complex> whole(n), first_half(n);
  std::vector<std::vector<std::vector<Complex>>> states(options.times.size());
  for (auto& slot : states) slot.reserve(columns.size());

  // Each step may spend the share of its length in the whole trajectory:
  // the step errors add up along the path, so the tolerance holds for the
  // trajectory however many output times it has, at every time scale.
  const double length = options.times.back() - t0;
  // Time is counted as an offset from t0, which the steps add up exactly
  // enough that no step is lost and the clock does not drift however far t0
  // lies from 0; the generator is asked at t0 + offset, the true time.
  double previous = 0.0;
  bool floor_judged = false;
  for (std::size_t k = 0; k < options.times.size(); ++k) {
    const double target = options.times[k];
    const double end = target - t0;
    const double d = end - previous;
    if (d > 0.0) {
      double h = std::min(d, kFirstStep);
      double offset = previous;
      std::uint64_t accepted = 0;
      while (offset < end) {
        if (accepted >= options.max_substeps) {
          // The budget is the cause: a normalised state's constant part
          // (the generator's trace shift) was taken out of the equation
          // exactly, and what remains of its norm rate is the spread the
          // steps must resolve.
          throw TalvoError::not_converged(accepted, end - offset)
              .with_remedy(
                  substep_budget_remedy(options, k, t0, static_cast<double>(accepted) / (offset - previous)));
        }
        const bool last = h >= end - offset;
        if (last) h = end - offset;
        const double half = 0.5 * h;
        const double now = t0 + offset;
        // Every column's first stage, before any other time is asked for,
        // tells how fast the equation changes its norm. With the state
        // rescaled to its norm anyway, that rate is taken out of the
        // equation for the whole trial (a real multiple of the identity,
        // which changes no rescaled state): imaginary time then relaxes
        // towards the lowest level at a rate set by the spread of the
        // spectrum, not by where its origin lies, and the error is
        // controlled relative to the state as it is.
        for (Column& c : columns) {
          derivative_into(generator, now, c.psi, stages.k1, krylov, 0.0, c.rescale);
          const StageRates rates = stage_rates(c.psi, stages.k1, c.rescale);
          c.norm_rate = rates.norm_rate;
          c.scale = rates.scale;
          const double resolution = time_resolution(now);
          if (resolution * rates.scale > tolerance) {
            if (std::isinf(rates.scale)) {
              throw TalvoError::invalid_options("the generator's scale at time " + format_shortest(now) +
                                                " is beyond the double range; rescale the coefficients");
            }
            // Counting from a nearer origin helps only when the path itself,
            // counted from 0, is resolved finely enough.
            if (time_resolution(length) * rates.scale > tolerance) {
              throw unresolvable_path(rates.scale, now, tolerance, length);
            }
            throw TalvoError::invalid_options(
                "time " + format_shortest(now) + " is resolved only to " + format_shortest(resolution) +
                ", a phase of " + format_shortest(resolution * rates.scale) + " at the generator's scale " +
                format_shortest(rates.scale) + ", above the tolerance " + format_shortest(tolerance) +
                "; count the times from a nearer origin");
          }
          // The floor of the whole path, judged once at its start from the
          // generator's scale there, as if it held over the path: a
          // real-time path whose rounding alone exceeds the tolerance is
          // refused before any step. (Normalised imaginary time relaxes
          // towards the lowest level, which damps what rounding adds.)
          const double spread = rates.scale * length;
          if (!floor_judged && !c.rescale && !(tolerance >= kUnreachableClockRounding * spread * spread)) {
            const PrecisionFloor floor{tolerance, kStepRounding * rates.scale,
                                       kClockRounding * rates.scale * rates.scale, length};
            const std::string remedy = precision_floor_remedy(
                floor,
                "Runge-Kutta steps carry rounding of about 6e-14 * s t + 1e-14 * (s t)^2 over a time t at "
                "the "
                "generator's scale s (s ~ " +
                    format_shortest(round_up_decimal(rates.scale, 2)) + " at the start)",
                floor.bounded() ? budget_at_tolerance(options, t0, rates.scale, floor.advised_tolerance())
                                : budget_at_path(options, t0, rates.scale, floor.advised_path()));
            // A path too long to be resolved at all is named so, as it
            // would be later on the way, with the floor's numbers after it.
            if (time_resolution(length) * rates.scale > tolerance)
              throw unresolvable_path(rates.scale, now, tolerance, length).with_remedy(remedy);
            throw TalvoError::not_converged(0, length).with_remedy(remedy);
          }
        }
        floor_judged = true;
        // The trials, the last column first: its first stage is still held.
        bool all_met = true;
        double least_growth = 2.0;
        double least_ratio = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < columns.size(); ++j) {
          Column& c = columns[j == 0 ? columns.size() - 1 : j - 1];
          if (j != 0) derivative_into(generator, now, c.psi, stages.k1, krylov, 0.0, c.rescale);
          const double shift = c.norm_rate;
          rk4_from_first_stage(generator, t0, offset, c.psi, h, krylov, shift, c.rescale, stages, whole);
          rk4_into(generator, t0, offset, c.psi, half, krylov, shift, c.rescale, stages, first_half);
          rk4_into(generator, t0, offset + half, first_half, half, krylov, shift, c.rescale, stages, c.trial);
          const double error = distance(whole, c.trial);
          // A stage that overflowed leaves no usable estimate: a step far
          // longer than the generator's time scale (where the stages grow
          // as (h s)^4) is shortened, and one within it is refused, as every
          // later step would be NaN as well.
          if (!finite(error)) {
            if (!(h * (std::fabs(c.norm_rate) + c.scale) > 1.0)) throw non_finite_evolution(target);
            all_met = false;
            least_ratio = 0.0;
            continue;
          }
          const double norm = vector_norm(c.trial);
          c.trial_norm = norm;
          // Relative to the state as it is: a norm that the equation shrinks
          // or grows (a non-Hermitian generator) keeps its relative accuracy.
          const double size = norm > 0.0 ? norm : 1.0;
          const double bound = std::min(1.0, std::max(kZeroTolerance, h / length)) * (size * tolerance);
          // A short step (the rest of an interval, or any step of a
          // trajectory that is long next to it) has a bound below the
          // rounding of the state itself at tight tolerances: an estimate at
          // the rounding level is accepted, and the step grows towards that
          // level, or such steps would stay short until the budget ran out.
          const double accept_at = std::max(bound, kRoundingLevel * size);
          const double ratio = 0.9 * std::pow(accept_at / error, 0.2);
          all_met = all_met && error <= accept_at;
          least_ratio = std::fmin(least_ratio, ratio);
          least_growth = std::fmin(least_growth,
                                   error <= kZeroTolerance ? 2.0 : std::min(2.0, std::max(1.0, ratio)));
        }
        // So is a step below the resolution of the offset itself.
        double growth = 0.0;
        if (all_met || h <= offset * kZeroTolerance) {
          offset = last ? end : offset + h;
          ++accepted;
          for (Column& c : columns) {
            c.psi.swap(c.trial);
            const double norm = c.trial_norm;
            if (c.rescale) {
              if (!(norm > kZeroTolerance) || !finite(norm)) throw lost_norm(target, norm);
              const double factor = c.initial_norm / norm;
              for (Complex& z : c.psi) z = Complex(z.real() * factor, z.imag() * factor);
            } else if (norm > 0x1p256 || (norm > 0.0 && norm < 0x1p-256)) {
              // The equation is linear: a state that grew or decayed far is
              // brought back to order one by a power of two, carried to the
              // recorded states.
              const int e = order_one_scaling_exponent(c.psi);
              scale_by_power_of_two(c.psi, -e);
              c.exponent += e;
            }
          }
          growth = least_growth;
        } else {
          growth = std::min(0.8, std::max(0.1, least_ratio));
        }
        h *= growth;
      }
    }
    for (Column& c : columns) {
      if (c.finite_input && !finite_state(c.psi)) throw non_finite_evolution(target);
      if (c.rescale) {
        const double norm = vector_norm(c.psi);
        if (!finite(norm)) throw non_finite_evolution(target);
        if (norm <= kZeroTolerance) throw lost_norm(target, norm);
        const double factor = c.initial_norm / norm;
        for (Complex& z : c.psi) z = Complex(z.real() * factor, z.imag() * factor);
      }
      std::vector<Complex>& recorded = states[k].emplace_back(c.psi);
      scale_by_power_of_two(recorded, c.exponent);
      if (c.exponent != 0 && c.finite_input && !finite_state(recorded)) throw non_finite_evolution(target);
      if (c.exponent < 0 &&
          std::all_of(recorded.begin(), recorded.end(), [](const Complex& z) { return z == Complex(0.0, 0.0); }) &&
          std::any_of(c.psi.begin(), c.psi.end(), [](const Complex& z) { return z != Complex(0.0, 0.0); })) {
        throw TalvoError::unsupported_backend("time evolution to t = " + format_shortest(target) +
                                              " decayed below the smallest double");
      }
    }
    previous = end;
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
  rk4_into(generator, t, 0.0, y, h, krylov, 0.0, false, stages, out);
  return out;
}

StateTrajectory evolve_time_dependent_from(const std::shared_ptr<const TimeDependentOperator>& generator,
                                           std::span<const Complex> initial, EvolutionOptions options,
                                           double t0) {
  if (!generator) throw TalvoError::invalid_options("time-dependent evolution requires a generator");
  check_column(generator->shape(), initial.size(), options, t0);
  require_holdable_trajectory(options.times.size(), 1, initial.size());
  const std::vector<std::vector<Complex>> column{std::vector<Complex>(initial.begin(), initial.end())};
  std::vector<std::vector<std::vector<Complex>>> states = evolve_columns(*generator, column, options, t0);
  StateTrajectory trajectory;
  trajectory.states.reserve(states.size());
  for (auto& at_time : states) trajectory.states.push_back(std::move(at_time.front()));
  trajectory.times = std::move(options.times);
  return trajectory;
}

StateBatchTrajectory evolve_time_dependent_batch_from(const TimeOperator& generator,
                                                      std::span<const std::vector<Complex>> columns,
                                                      EvolutionOptions options, double t0) {
  if (columns.empty()) throw TalvoError::invalid_options("a state batch must contain at least one column");
  const Shape shape = generator.shape();
  // The options and the start are the same for every column: judged once,
  // so the checks cost the batch plus the times, not their product.
  check_column(shape, columns.front().size(), options, t0);
  for (const std::vector<Complex>& column : columns.subspan(1)) require_time_dependent_state(shape, column.size());
  require_holdable_trajectory(options.times.size(), columns.size(), shape.rows);
  StateBatchTrajectory result;
  result.states = evolve_columns(generator, columns, options, t0);
  result.times = std::move(options.times);
  return result;
}

}  // namespace talvo::solve
