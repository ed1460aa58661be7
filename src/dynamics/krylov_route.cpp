#include "dynamics/krylov_route.hpp"

#include <cmath>
#include <limits>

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
    const double budget = std::fmax(1.0, vector_norm(psi)) * controls.step_budget;
    auto bound = [&](double step) { return projected_exponential_error_bound(projection, n, step); };

    // Every output time the projection reaches within the budget.
    std::size_t kept = 0;
    double first_bound = 0.0;
    for (std::size_t j = i; j < times.size(); ++j) {
      const double step = times[j] - now;
      const double e = bound(step);
      if (j == i) first_bound = e;
      if (e > budget) break;
      states.push_back(projected_exponential_action(projection, n, step));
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
    while (!(h <= floor || e <= budget)) {
      h_bad = h;
      h /= 2.0;
      e = bound(sign * h);
    }
    double step = sign * h;
    if (h > floor && h < h_bad) {
      double h_good = h;
      for (int probe = 0; probe < kBisectionProbes; ++probe) {
        const double middle = (h_bad + h_good) / 2.0;
        if (bound(sign * middle) <= budget) {
          h_good = middle;
        } else {
          h_bad = middle;
        }
      }
      step = sign * h_good;
    }
    psi = projected_exponential_action(projection, n, step);
    now += step;
    ++substeps;
  }
  return states;
}

}  // namespace talvo::solve
