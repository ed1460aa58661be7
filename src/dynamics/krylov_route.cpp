#include "dynamics/krylov_route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/number_format.hpp"
#include "dynamics/evolution_options.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_projection.hpp"
#include "solve/projected_exponential.hpp"

namespace talvo::solve {
namespace {

// A step whose phase (its length times the operator's scale) is at most this
// changes the state by less than any attainable tolerance: the halving of a
// rejected step ends there.
constexpr double kNegligiblePhase = 0x1p-48;
// Probes of the bisection between the last failing and the first passing
// step length.
constexpr int kBisectionProbes = 8;
// The phases theta t of a double-precision exponential carry an error of
// about eps |t| ||H|| (the Ritz values themselves are only that accurate);
// measured errors stay below 1.5 eps |t| ||H||, and the floor of a step is
// taken as this many times that.
constexpr double kPhaseSafety = 4.0;
constexpr double kEpsilon = 0x1p-52;
// The Krylov dimension a budget refusal suggests: the default one.
constexpr std::uint64_t kSuggestedDimension = 64;

// The error of the projection's exponential over a step that no Krylov
// dimension removes, relative to the state's norm: the rounding of the
// phases, and the residual a breakdown neglects. A single Ritz pair (an
// eigenvector, or a space of one state) evolves by the phase of its Ritz
// value alone, whose only error is the rounding of the product theta t,
// known exactly; more pairs carry eps |t| max |theta|.
class PhaseFloor {
 public:
  PhaseFloor(const LanczosProjection& projection, std::uint64_t n) {
    const std::size_t k = projection.size();
    if (k == 0) return;
    if (projection.invariant() && k < n) rate_ = projection.residual_norm;
    if (k == 1) {
      single_ = true;
      theta_ = projection.ritz_values[0];
      return;
    }
    double largest = 0.0;
    for (const double theta : projection.ritz_values) largest = std::fmax(largest, std::fabs(theta));
    rate_ += kPhaseSafety * kEpsilon * largest;
  }

  double operator()(double step) const {
    const double floor = rate_ * std::fabs(step);
    if (!single_) return floor;
    return floor + std::fabs(std::fma(theta_, step, -(theta_ * step)));
  }

 private:
  double rate_ = 0.0;
  bool single_ = false;
  double theta_ = 0.0;
};

// The refusal of a tolerance below the rounding floor of the path: the
// engine's estimate of that floor over the path (`reachable`, relative to
// the state) and a tolerance with room above it (twice, one digit).
std::string precision_floor_remedy(double tolerance, double reachable, double path, double scale) {
  const std::string start = "the tolerance (now " + format_shortest(tolerance) +
                            ") lies below what double precision can reach over this path of length " +
                            format_shortest(path) +
                            ": its phases carry rounding of about 4 * 2^-52 * ||H|| per unit of time (||H|| ~ " +
                            format_shortest(round_up_decimal(scale, 2)) + ")";
  // A floor of the state's own size bounds nothing: only shorter times do.
  if (!(reachable > 0.0 && reachable < 0.05))
    return start + ", as much as the state itself over the path; shorten the times";
  return start + ", " + format_shortest(round_up_decimal(reachable, 2)) +
         " over the path; ask for a tolerance of " + format_shortest(round_up_decimal(2.0 * reachable, 1)) +
         " or more";
}

// The refusal of a path whose steps at this Krylov dimension would need
// more projections than the budget allows (`needed`, predicted from the
// step the projection reaches: unitary evolution keeps every later
// projection's tridiagonal matrix, so every later step is as long). A
// longer projection reaches further per step, by far more than in
// proportion; raising the budget alone costs a run of `needed` projections.
std::string substep_budget_remedy(const KrylovRouteControls& controls, double needed, std::uint64_t n) {
  const std::string count = needed < 1e15 ? std::to_string(static_cast<std::uint64_t>(needed))
                                          : format_shortest(round_up_decimal(needed, 2));
  const std::string dimension = std::to_string(controls.dimension);
  std::string text = "at krylov_dimension " + dimension + " the path takes about " + count +
                     " substeps, more than max_substeps (now " + std::to_string(controls.max_substeps) +
                     ") allows: raise krylov_dimension (now " + dimension;
  const std::uint64_t suggested = std::min(kSuggestedDimension, n);
  if (controls.dimension < suggested) text += ", e.g. to " + std::to_string(suggested);
  return text + "), or max_substeps to at least " + count + ", or loosen the tolerance (now " +
         format_shortest(controls.tolerance) + ")";
}

// The path still to go: from `now` through every output time from `first` on.
double remaining_path(std::span<const double> times, std::size_t first, double now) {
  double path = std::fabs(times[first] - now);
  for (std::size_t j = first + 1; j < times.size(); ++j) path += std::fabs(times[j] - times[j - 1]);
  return path;
}

}  // namespace

std::vector<std::vector<Complex>> krylov_trajectory(const LinearOperator& op, std::span<const Complex> column,
                                                    std::span<const double> times,
                                                    const KrylovRouteControls& controls,
                                                    std::uint64_t* projections) {
  const std::uint64_t n = column.size();
  std::vector<std::vector<Complex>> states;
  states.reserve(times.size());
  std::vector<Complex> psi(column.begin(), column.end());
  // Evolution is linear: a column too large for its squared norm, or too
  // small for its norm to count as nonzero, is evolved scaled by a power of
  // two (exactly) to order one and scaled back at the end.
  const int exponent = order_one_scaling_exponent(psi);
  scale_by_power_of_two(psi, -exponent);
  // A finite column has finite states at every output time, or none at all.
  const bool finite_input = finite_state(column);
  auto checked = [&](std::vector<Complex> state, double time) {
    if (finite_input && !finite_state(state)) throw non_finite_evolution(time);
    return state;
  };
  // The length of the path from 0 through every output time.
  double path = std::fabs(times.empty() ? 0.0 : times[0]);
  for (std::size_t j = 1; j < times.size(); ++j) path += std::fabs(times[j] - times[j - 1]);
  // The tolerance is shared along the path in proportion to length, at every
  // time scale: an operator s H over the times t / s meets it the same way.
  const double per_length = controls.tolerance / path;
  double now = 0.0;
  std::uint64_t substeps = 0;
  std::size_t i = 0;
  while (i < times.size()) {
    const double delta = times[i] - now;
    // Only an output time the state already sits on is reached without a
    // projection; however short a nonzero step, its phase is evolved.
    if (delta == 0.0) {
      states.push_back(psi);
      now = times[i];
      ++i;
      continue;
    }
    if (substeps >= controls.max_substeps) {
      throw TalvoError::not_converged(controls.max_substeps, std::fabs(delta));
    }
    // A distance that overflowed cannot be stepped through.
    if (!finite(delta)) throw TalvoError::not_converged(substeps, std::numeric_limits<double>::infinity());

    const LanczosProjection projection = lanczos_projection(op, psi, controls.dimension);
    if (projections != nullptr) ++*projections;
    const double nu = vector_norm(psi);
    const double scale = std::fmax(1.0, nu) * per_length;
    const PhaseFloor phase_floor(projection, n);
    // The operator's scale as this projection sees it, and the step below
    // which no phase worth evolving accumulates.
    double operator_scale = projection.scale;
    for (const double theta : projection.ritz_values)
      operator_scale = std::fmax(operator_scale, std::fabs(theta));
    const double floor = kNegligiblePhase / operator_scale;
    auto bound = [&](double step) {
      return projected_exponential_error_bound(projection, n, step) + nu * phase_floor(step);
    };
    // A bound that is not a number reaches nothing.
    auto within = [&](double e, double step) { return e <= scale * std::fabs(step); };
    // Where the floor alone exceeds the step's share of the tolerance, no
    // projection and no shorter step meets it: refused at once, naming the
    // steps taken, the distance still to go and the tolerance the path
    // allows.
    if (!within(nu * phase_floor(delta), delta)) {
      // Ratios first: |delta| * max(1, nu) may overflow near 1e308.
      const double reachable = nu / std::fmax(1.0, nu) * (phase_floor(delta) / std::fabs(delta)) * path;
      throw TalvoError::not_converged(substeps, remaining_path(times, i, now))
          .with_remedy(precision_floor_remedy(controls.tolerance, reachable, path, operator_scale));
    }

    // Every output time the projection reaches within the budget.
    std::size_t kept = 0;
    double first_bound = 0.0;
    for (std::size_t j = i; j < times.size(); ++j) {
      const double step = times[j] - now;
      const double e = bound(step);
      if (j == i) first_bound = e;
      if (!within(e, step)) break;
      states.push_back(checked(projected_exponential_action(projection, n, step), times[j]));
      ++kept;
    }
    if (kept > 0) {
      psi = states.back();
      i += kept;
      now = times[i - 1];
      ++substeps;
      continue;
    }

    // Not even the next output time is in reach: halve the step until the
    // bound is met (or the step reaches the floor), then lengthen it again.
    const double sign = delta > 0.0 ? 1.0 : -1.0;
    double h = std::fabs(delta);
    double h_bad = h;
    double e = first_bound;
    while (!(h <= floor || within(e, h))) {
      h_bad = h;
      h /= 2.0;
      e = bound(sign * h);
    }
    double step = sign * h;
    if (h > floor && h < h_bad) {
      double h_good = h;
      for (int probe = 0; probe < kBisectionProbes; ++probe) {
        const double middle = (h_bad + h_good) / 2.0;
        if (within(bound(sign * middle), middle)) {
          h_good = middle;
        } else {
          h_bad = middle;
        }
      }
      step = sign * h_good;
    }
    psi = checked(projected_exponential_action(projection, n, step), times[i]);
    now += step;
    ++substeps;

    // Unitary evolution keeps the spectral weights of psi, and with them the
    // tridiagonal matrix of every later projection: no later step reaches
    // further than this one. A distance that needs more projections than
    // the budget has left (with a factor two of slack for rounding) is
    // refused now, with the error the spent budget would give, rather than
    // after the budget has been spent.
    const double remaining = std::fabs(times[i] - now);
    const double left =
        static_cast<double>(controls.max_substeps - std::min(substeps, controls.max_substeps));
    if (remaining > floor && remaining > 2.0 * std::fabs(step) * left) {
      // The count is of the substeps taken; the text goes on with the
      // number this dimension would need, a prediction, not a count.
      const double needed = static_cast<double>(substeps) + std::ceil(remaining / std::fabs(step));
      throw TalvoError::not_converged(substeps, remaining)
          .with_remedy(substep_budget_remedy(controls, needed, n));
    }
  }
  for (std::size_t j = 0; j < states.size(); ++j) {
    scale_by_power_of_two(states[j], exponent);
    if (exponent != 0 && finite_input && !finite_state(states[j])) throw non_finite_evolution(times[j]);
  }
  return states;
}

}  // namespace talvo::solve
