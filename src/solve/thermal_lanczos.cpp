#include "solve/thermal_lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {
namespace {

bool finite(Complex z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The Ritz states the low-temperature method keeps at each inverse
// temperature: those whose Boltzmann factor relative to the largest one
// there (the lowest Ritz value's for beta >= 0, the highest's for beta < 0)
// times the largest overlap with q_0 reaches 2^-52. A state is negligible
// next to the others, not next to 1, so that shifting the spectrum keeps the
// same states; and each beta decides for itself. keep[b][l] for beta b and
// state l; `kept` lists, in index order, the states kept at some beta.
struct Retained {
  std::vector<std::vector<bool>> keep;
  std::vector<std::size_t> kept;
};

Retained retained_states(std::span<const double> eigenvalues,
                         std::span<const std::vector<double>> eigenvectors,
                         std::span<const double> inverse_temperatures) {
  const auto [lowest, highest] = std::minmax_element(eigenvalues.begin(), eigenvalues.end());
  double overlap = 0.0;
  for (const std::vector<double>& s : eigenvectors) overlap = std::max(overlap, std::fabs(s[0]));
  Retained r;
  std::vector<bool> any(eigenvalues.size(), false);
  for (const double beta : inverse_temperatures) {
    const double reference = beta >= 0.0 ? *lowest : *highest;
    std::vector<bool>& keep = r.keep.emplace_back(eigenvalues.size(), false);
    for (std::size_t l = 0; l < eigenvalues.size(); ++l) {
      // beta (theta_l - reference) >= 0: the relative factor is at most 1.
      keep[l] = std::exp(-beta * (eigenvalues[l] - reference)) * overlap >= kZeroTolerance;
      if (keep[l]) any[l] = true;
    }
  }
  for (std::size_t l = 0; l < eigenvalues.size(); ++l)
    if (any[l]) r.kept.push_back(l);
  if (r.kept.empty()) throw TalvoError::not_converged(0, 0.0);
  return r;
}

// Refuses an inverse temperature at which the identity contraction would
// lose its digits to underflow: its largest term exp(-beta theta_k) s_k[0]^2
// (judged in logarithms, so that it cannot vanish on the way) must stay at
// least n 2^-1032, so that the gradual underflow of the smaller terms (at
// most 2^-1075 each) costs at most 2^-43 relative to it; and an identity
// with no term at all (no overlap with q_0) would make every ratio 0/0.
// The mirror case, overflow, is refused after the contraction.
void require_representable_weights(bool ltlm, std::span<const double> eigenvalues,
                                   std::span<const std::vector<double>> eigenvectors,
                                   std::span<const double> inverse_temperatures) {
  const double floor = std::log(static_cast<double>(eigenvalues.size())) + std::log(0x1p-1032);
  for (const double beta : inverse_temperatures) {
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
      const double overlap = std::fabs(eigenvectors[k][0]);
      if (overlap == 0.0) continue;
      largest = std::max(largest, -beta * eigenvalues[k] + 2.0 * std::log(overlap));
    }
    // Without any overlap the low-temperature method finds no state to keep,
    // and refuses that itself.
    if (largest == -std::numeric_limits<double>::infinity()) {
      if (ltlm) return;
      throw TalvoError::invalid_options(
          "thermal Lanczos contraction has no weight: every Ritz vector is orthogonal to the start vector");
    }
    if (!(largest >= floor)) {
      throw TalvoError::invalid_options(
          "thermal Lanczos contraction underflowed at inverse temperature " + format_shortest(beta) +
          ": the largest Boltzmann weight of the identity, exp(-beta E) <q_0|E>^2, is exp(" +
          format_shortest(largest) + "), below the normal range; shift the eigenvalues");
    }
  }
}

void contract_ftlm(std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
                   std::span<const ProjectedThermalObservable> observables, ThermalLanczosContraction& out) {
  const std::size_t n = eigenvalues.size();
  std::vector<double> weights(n);
  for (const double beta : out.inverse_temperatures) {
    std::fill(weights.begin(), weights.end(), 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::vector<double>& s = eigenvectors[k];
      const double factor = std::exp(-beta * eigenvalues[k]) * s[0];
      for (std::size_t a = 0; a < n; ++a) weights[a] += factor * s[a];
    }
    out.identity.push_back(weights[0]);
    for (const ProjectedThermalObservable& o : observables) {
      Complex value{};
      for (std::size_t a = 0; a < n; ++a) value += weights[a] * o.values[a];
      out.values[o.name].push_back(value);
    }
  }
}

void contract_ltlm(std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
                   std::span<const ProjectedThermalObservable> observables, ThermalLanczosContraction& out) {
  const std::size_t n = eigenvalues.size();
  const Retained retained = retained_states(eigenvalues, eigenvectors, out.inverse_temperatures);
  const std::vector<std::size_t>& kept = retained.kept;
  const std::size_t count = kept.size();

  std::vector<double> u(count);
  std::vector<std::vector<double>> factors;
  factors.reserve(out.inverse_temperatures.size());
  for (std::size_t b = 0; b < out.inverse_temperatures.size(); ++b) {
    const double beta = out.inverse_temperatures[b];
    double identity = 0.0;
    for (std::size_t a = 0; a < count; ++a) {
      u[a] = 0.0;
      if (!retained.keep[b][kept[a]]) continue;
      const double s0 = eigenvectors[kept[a]][0];
      identity += std::exp(-beta * eigenvalues[kept[a]]) * s0 * s0;
      u[a] = std::exp(-beta * eigenvalues[kept[a]] / 2.0) * s0;
    }
    out.identity.push_back(identity);
    factors.push_back(u);
  }

  // P = S^T V S over the kept states in two products: X = V S (n x count),
  // then P = S^T X (count x count), with V[i][j] = values[i * n + j].
  std::vector<Complex> x(n * count);
  std::vector<Complex> p(count * count);
  for (const ProjectedThermalObservable& o : observables) {
    for (std::size_t i = 0; i < n; ++i) {
      const Complex* row = o.values.data() + i * n;
      for (std::size_t b = 0; b < count; ++b) {
        const std::vector<double>& s = eigenvectors[kept[b]];
        double re = 0.0;
        double im = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          re += s[j] * row[j].real();
          im += s[j] * row[j].imag();
        }
        x[i * count + b] = Complex(re, im);
      }
    }
    std::fill(p.begin(), p.end(), Complex{});
    for (std::size_t a = 0; a < count; ++a) {
      const std::vector<double>& s = eigenvectors[kept[a]];
      Complex* prow = p.data() + a * count;
      for (std::size_t i = 0; i < n; ++i) {
        const double weight = s[i];
        const Complex* xrow = x.data() + i * count;
        for (std::size_t b = 0; b < count; ++b) prow[b] += weight * xrow[b];
      }
    }
    std::vector<Complex>& values = out.values[o.name];
    for (const std::vector<double>& w : factors) {
      Complex value{};
      for (std::size_t a = 0; a < count; ++a) {
        for (std::size_t b = 0; b < count; ++b) value += (w[a] * w[b]) * p[a * count + b];
      }
      values.push_back(value);
    }
  }
}

}  // namespace

std::vector<ProjectedThermalObservable> LanczosRitzDecomposition::project_thermal_observables(
    std::span<const NamedObservable> observables, bool ltlm) const {
  if (observables.empty()) throw TalvoError::invalid_options("thermal observables must be nonempty");
  const KrylovBlock<Complex>& basis = decomposition.basis;
  const std::uint64_t n = basis.length();
  const std::size_t m = basis.size();
  const std::size_t rows = ltlm ? m : 1;
  std::vector<ProjectedThermalObservable> result;
  result.reserve(observables.size());
  std::unordered_set<std::string> seen;
  std::vector<Complex> w(static_cast<std::size_t>(n));
  for (const auto& [name, op] : observables) {
    if (name.empty() || !seen.insert(name).second || op.get().shape() != Shape{n, n}) {
      throw TalvoError::dimension_mismatch(
          "thermal observables require unique names and matching square shapes");
    }
    ProjectedThermalObservable projected{name, {}};
    projected.values.reserve(rows * m);
    for (std::size_t r = 0; r < rows; ++r) {
      op.get().apply(basis[r], w);
      for (std::size_t a = 0; a < m; ++a) projected.values.push_back(workflow::state_inner(basis[a], w));
    }
    result.push_back(std::move(projected));
  }
  return result;
}

ThermalLanczosContraction thermal_observable_contraction(
    bool ltlm, std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
    std::span<const ProjectedThermalObservable> observables, std::span<const double> inverse_temperatures) {
  const std::size_t n = eigenvalues.size();
  bool square = n > 0 && eigenvectors.size() == n;
  for (const double theta : eigenvalues) square = square && std::isfinite(theta);
  for (const std::vector<double>& s : eigenvectors) {
    square =
        square && s.size() == n && std::all_of(s.begin(), s.end(), [](double x) { return std::isfinite(x); });
  }
  if (!square) {
    throw TalvoError::dimension_mismatch(
        "thermal Lanczos contraction requires a finite square Ritz eigensystem");
  }
  if (observables.empty() || inverse_temperatures.empty() ||
      !std::all_of(inverse_temperatures.begin(), inverse_temperatures.end(),
                   [](double beta) { return std::isfinite(beta); })) {
    throw TalvoError::invalid_options(
        "thermal observables and inverse temperatures must be nonempty and valid");
  }
  std::uint64_t size = n;
  if (ltlm && __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{n}, &size)) {
    throw TalvoError::dimension_mismatch("Lanczos dimension overflows");
  }
  std::unordered_set<std::string> seen;
  for (const ProjectedThermalObservable& o : observables) {
    if (o.name.empty() || !seen.insert(o.name).second || o.values.size() != size ||
        !std::all_of(o.values.begin(), o.values.end(), finite)) {
      throw TalvoError::dimension_mismatch(
          "thermal observables require unique names and matching finite projections");
    }
  }

  require_representable_weights(ltlm, eigenvalues, eigenvectors, inverse_temperatures);

  ThermalLanczosContraction out;
  out.inverse_temperatures.assign(inverse_temperatures.begin(), inverse_temperatures.end());
  out.identity.reserve(inverse_temperatures.size());
  if (ltlm) {
    contract_ltlm(eigenvalues, eigenvectors, observables, out);
  } else {
    contract_ftlm(eigenvalues, eigenvectors, observables, out);
  }
  bool overflowed =
      !std::all_of(out.identity.begin(), out.identity.end(), [](double x) { return std::isfinite(x); });
  for (const auto& [name, values] : out.values) {
    overflowed = overflowed || !std::all_of(values.begin(), values.end(), finite);
  }
  if (overflowed)
    throw TalvoError::invalid_options("thermal Lanczos contraction overflowed; shift the eigenvalues");
  return out;
}

}  // namespace talvo::solve
