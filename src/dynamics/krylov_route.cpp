#include "dynamics/krylov_route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dynamics/evolution_options.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_projection.hpp"
#include "solve/projected_exponential.hpp"

namespace talvo::solve {
namespace {

// Output times within this distance (relative to max(|t|, 1)) of the
// current time are reached without a step.
constexpr double kSnap = 0x1p-48;
// Probes of the bisection between the last failing and the first passing
// step length.
constexpr int kBisectionProbes = 8;

}  // namespace

std::vector<std::vector<Complex>> krylov_trajectory(const LinearOperator& op, std::span<const Complex> column,
                                                    std::span<const double> times,
                                                    const KrylovRouteControls& controls,
                                                    std::uint64_t* projections) {
  const std::uint64_t n = column.size();
  std::vector<std::vector<Complex>> states;
  states.reserve(times.size());
  std::vector<Complex> psi(column.begin(), column.end());
  // A finite column has finite states at every output time, or none at all.
  const bool finite_input = finite_state(column);
  auto checked = [&](std::vector<Complex> state, double time) {
    if (finite_input && !finite_state(state)) throw non_finite_evolution(time);
    return state;
  };
  // The length of the path from 0 through every output time.
  double path = std::fabs(times.empty() ? 0.0 : times[0]);
  for (std::size_t j = 1; j < times.size(); ++j) path += std::fabs(times[j] - times[j - 1]);
  const double per_length = controls.tolerance / std::fmax(1.0, path);
  double now = 0.0;
  std::uint64_t substeps = 0;
  std::size_t i = 0;
  while (i < times.size()) {
    const double delta = times[i] - now;
    const double floor = std::fmax(std::fabs(times[i]), 1.0) * kSnap;
    if (std::fabs(delta) <= floor) {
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
    const double scale = std::fmax(1.0, vector_norm(psi)) * per_length;
    auto bound = [&](double step) { return projected_exponential_error_bound(projection, n, step); };
    // A bound that is not a number reaches nothing.
    auto within = [&](double e, double step) { return e <= scale * std::fabs(step); };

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
    if (remaining > std::fmax(std::fabs(times[i]), 1.0) * kSnap && remaining > 2.0 * std::fabs(step) * left) {
      throw TalvoError::not_converged(controls.max_substeps, remaining);
    }
  }
  return states;
}

}  // namespace talvo::solve
