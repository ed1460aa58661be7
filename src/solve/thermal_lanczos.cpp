#include "solve/thermal_lanczos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <unordered_set>

#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "core/quoted_text.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/workflow.hpp"

namespace talvo::solve {
namespace {

bool finite(Complex z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The Boltzmann factors of one inverse temperature, relative to the largest
// one among the Ritz states that reach the start vector (s_k[0] != 0):
// exp(-(beta theta_k - lowest)) <= 1 for those, with lowest = min beta
// theta_k over them. Both methods sum these relative factors, which cannot
// under- or overflow on the way, and bring the sums to the given energy
// origin once at the end (times exp(-lowest)), so that values / identity
// does not depend on that origin.
struct RelativeFactors {
  double lowest = 0.0;
  // exp(-(beta theta_k - lowest)) s_k[0] for ftlm; exp(-(beta theta_k -
  // lowest) / 2) s_k[0] (the half-weight) for ltlm; 0 for the states that
  // do not reach the start vector and, for ltlm, for those cut.
  std::vector<double> factors;
};

RelativeFactors relative_factors(bool ltlm, double beta, std::span<const double> eigenvalues,
                                 std::span<const std::vector<double>> eigenvectors) {
  const std::size_t n = eigenvalues.size();
  RelativeFactors r;
  r.factors.assign(n, 0.0);
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    if (eigenvectors[k][0] != 0.0) lowest = std::min(lowest, beta * eigenvalues[k]);
  }
  if (lowest == std::numeric_limits<double>::infinity()) {
    throw TalvoError::invalid_options(
        "thermal Lanczos contraction has no weight: every Ritz vector is orthogonal to the start vector");
  }
  if (!std::isfinite(lowest)) {
    throw TalvoError::invalid_options("thermal Lanczos contraction overflowed at inverse temperature " +
                                      format_shortest(beta) +
                                      ": its product with the lowest Ritz value is beyond the double range; "
                                      "shift the eigenvalues");
  }
  r.lowest = lowest;
  double largest = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double s0 = eigenvectors[k][0];
    if (s0 == 0.0) continue;
    const double exponent = -(beta * eigenvalues[k] - lowest);
    r.factors[k] = std::exp(ltlm ? 0.5 * exponent : exponent) * s0;
    largest = std::max(largest, std::fabs(r.factors[k]));
  }
  // The low-temperature method keeps the Ritz states whose half-weight
  // reaches 2^-52 of the largest one: a state it drops then weighs less
  // than 2^-52 of the largest term in every product it would enter, the
  // cross terms with the kept states included.
  if (ltlm) {
    for (double& f : r.factors) {
      if (std::fabs(f) < kZeroTolerance * largest) f = 0.0;
    }
  }
  return r;
}

// The natural logarithm of |x| e^-lowest, for the texts.
double log_magnitude(double x, double lowest) noexcept { return std::log(std::fabs(x)) - lowest; }

// x e^-lowest 2^power (an observable's sums are formed at order one and
// carry its scale as `power`), rounded once.
double scaled_to_origin(double x, double lowest, int power) noexcept {
  std::array<Complex, 1> one{Complex(x, 0.0)};
  scale_by_exponential(one, -lowest, power);
  return one[0].real();
}

// The relative sum x brought to the given energy origin (times 2^power);
// refused when that leaves the normal double range (a nonzero result below
// 2^-1022 or an infinite one), where the digits of a ratio would be lost.
// `observable`: x is an observable's value, whose own scale also moves it
// (and alone does at beta 0, where no origin does).
double to_origin(double x, double lowest, double beta, const std::string& what, bool observable = false,
                 int power = 0) {
  const double y = scaled_to_origin(x, lowest, power);
  const bool over = !std::isfinite(y);
  if (!over && (x == 0.0 || std::fabs(y) >= std::numeric_limits<double>::min())) return y;
  const double size = log_magnitude(x, lowest) + power * std::numbers::ln2;
  std::string remedy = "shift the eigenvalues";
  if (observable)
    remedy = std::string(over ? "scale the observable down" : "scale the observable up") +
             (beta != 0.0 ? " or shift the eigenvalues" : "");
  throw TalvoError::invalid_options(std::string("thermal Lanczos contraction ") +
                                    (over ? "overflowed" : "underflowed") + " at inverse temperature " +
                                    format_shortest(beta) + ": " + what + " is exp(" + format_shortest(size) +
                                    (over ? "), beyond the double range; " : "), below the normal range; ") +
                                    remedy);
}

Complex value_to_origin(Complex x, double lowest, double beta, const std::string& name, int power) {
  const double m = std::hypot(x.real(), x.imag());
  const std::string what = "the value of " + quoted_text(name);
  // The modulus decides (a part far below the other is rounding of it).
  to_origin(m, lowest, beta, what, true, power);
  if (m == 0.0) return x;
  std::array<Complex, 1> one{x};
  scale_by_exponential(one, -lowest, power);
  return one[0];
}

void contract_ftlm(std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
                   std::span<const ProjectedThermalObservable> observables, std::span<const int> powers,
                   ThermalLanczosContraction& out) {
  const std::size_t n = eigenvalues.size();
  std::vector<double> weights(n);
  for (const double beta : out.inverse_temperatures) {
    const RelativeFactors r = relative_factors(false, beta, eigenvalues, eigenvectors);
    std::fill(weights.begin(), weights.end(), 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      const double factor = r.factors[k];
      if (factor == 0.0) continue;
      const std::vector<double>& s = eigenvectors[k];
      for (std::size_t a = 0; a < n; ++a) weights[a] += factor * s[a];
    }
    out.identity.push_back(to_origin(weights[0], r.lowest, beta, "the identity"));
    for (std::size_t k = 0; k < observables.size(); ++k) {
      const ProjectedThermalObservable& o = observables[k];
      Complex value{};
      for (std::size_t a = 0; a < n; ++a) value += weights[a] * o.values[a];
      out.values[o.name].push_back(value_to_origin(value, r.lowest, beta, o.name, powers[k]));
    }
  }
}

void contract_ltlm(std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
                   std::span<const ProjectedThermalObservable> observables, std::span<const int> powers,
                   ThermalLanczosContraction& out) {
  const std::size_t n = eigenvalues.size();
  const std::size_t temperatures = out.inverse_temperatures.size();
  std::vector<RelativeFactors> relative;
  relative.reserve(temperatures);
  std::vector<bool> any(n, false);
  for (const double beta : out.inverse_temperatures) {
    relative.push_back(relative_factors(true, beta, eigenvalues, eigenvectors));
    for (std::size_t k = 0; k < n; ++k) {
      if (relative.back().factors[k] != 0.0) any[k] = true;
    }
  }
  // The states kept at some inverse temperature, in index order.
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < n; ++k) {
    if (any[k]) kept.push_back(k);
  }
  const std::size_t count = kept.size();
  std::vector<std::vector<double>> factors(temperatures, std::vector<double>(count));
  for (std::size_t b = 0; b < temperatures; ++b) {
    double identity = 0.0;
    for (std::size_t a = 0; a < count; ++a) {
      const double u = relative[b].factors[kept[a]];
      factors[b][a] = u;
      identity += u * u;
    }
    out.identity.push_back(
        to_origin(identity, relative[b].lowest, out.inverse_temperatures[b], "the identity"));
  }

  // P = S^T V S over the kept states in two products: X = V S (n x count),
  // then P = S^T X (count x count), with V[i][j] = values[i * n + j].
  std::vector<Complex> x(n * count);
  std::vector<Complex> p(count * count);
  for (std::size_t k = 0; k < observables.size(); ++k) {
    const ProjectedThermalObservable& o = observables[k];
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
    for (std::size_t t = 0; t < temperatures; ++t) {
      const std::vector<double>& w = factors[t];
      Complex value{};
      for (std::size_t a = 0; a < count; ++a) {
        if (w[a] == 0.0) continue;
        for (std::size_t b = 0; b < count; ++b) value += (w[a] * w[b]) * p[a * count + b];
      }
      values.push_back(
          value_to_origin(value, relative[t].lowest, out.inverse_temperatures[t], o.name, powers[k]));
    }
  }
}

}  // namespace

void require_thermal_observable(bool unique, Shape shape, std::uint64_t n) {
  if (!unique || shape != Shape{n, n}) {
    throw TalvoError::dimension_mismatch(
        "thermal observables require unique names and matching square shapes");
  }
}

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
    require_thermal_observable(!name.empty() && seen.insert(name).second, op.get().shape(), n);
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

std::uint64_t require_thermal_contraction_inputs(bool ltlm, std::span<const double> eigenvalues,
                                                std::span<const std::vector<double>> eigenvectors,
                                                std::size_t observables,
                                                std::span<const double> inverse_temperatures) {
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
  if (observables == 0 || inverse_temperatures.empty() ||
      !std::all_of(inverse_temperatures.begin(), inverse_temperatures.end(),
                   [](double beta) { return std::isfinite(beta); })) {
    throw TalvoError::invalid_options(
        "thermal observables and inverse temperatures must be nonempty and valid");
  }
  std::uint64_t size = n;
  if (ltlm && __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{n}, &size)) {
    throw TalvoError::dimension_mismatch("Lanczos dimension overflows");
  }
  return size;
}

void require_thermal_projection(std::unordered_set<std::string>& seen, const std::string& name,
                                const std::vector<Complex>* values, std::uint64_t size) {
  if (name.empty() || !seen.insert(name).second ||
      (values != nullptr &&
       (values->size() != size || !std::all_of(values->begin(), values->end(), finite)))) {
    throw TalvoError::dimension_mismatch(
        "thermal observables require unique names and matching finite projections");
  }
}

ThermalLanczosContraction thermal_observable_contraction(
    bool ltlm, std::span<const double> eigenvalues, std::span<const std::vector<double>> eigenvectors,
    std::span<const ProjectedThermalObservable> observables, std::span<const double> inverse_temperatures) {
  const std::uint64_t size = require_thermal_contraction_inputs(ltlm, eigenvalues, eigenvectors,
                                                                observables.size(), inverse_temperatures);
  std::unordered_set<std::string> seen;
  for (const ProjectedThermalObservable& o : observables) require_thermal_projection(seen, o.name, &o.values, size);

  ThermalLanczosContraction out;
  out.inverse_temperatures.assign(inverse_temperatures.begin(), inverse_temperatures.end());
  out.identity.reserve(inverse_temperatures.size());
  // Each observable's sums are formed at order one (its projection times a
  // power of two, exact) and carry that power to the end, so that only a
  // value that itself leaves the double range is refused.
  std::vector<ProjectedThermalObservable> scaled(observables.begin(), observables.end());
  std::vector<int> powers(scaled.size(), 0);
  for (std::size_t k = 0; k < scaled.size(); ++k) {
    powers[k] = order_one_scaling_exponent(scaled[k].values);
    scale_by_power_of_two(scaled[k].values, -powers[k]);
  }
  if (ltlm) {
    contract_ltlm(eigenvalues, eigenvectors, scaled, powers, out);
  } else {
    contract_ftlm(eigenvalues, eigenvectors, scaled, powers, out);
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
