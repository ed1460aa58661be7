#include "measure/diagonal_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "backend/gram_eigenvalues.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/hermitian.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"
#include "measure/density_tolerance.hpp"
#include "measure/weight_entropy.hpp"
#include "measure/unit_scale.hpp"

namespace talvo::measure {
namespace {

// Hermiticity tolerance of an observable in the eigenbasis, relative to its
// largest element there.
constexpr double kObservableTolerance = 1e-9;

bool finite_nonnegative(double p) { return finite(p) && p >= 0.0; }

bool vectors_have_length(const Eigenvectors& vectors, std::size_t n) {
  return std::all_of(vectors.begin(), vectors.end(), [n](const auto& v) { return v.size() == n; });
}

// Refuses non-finite energies, then spectra with two levels closer than
// 1e-12 relative to their size.
void require_nondegenerate(std::span<const double> energies) {
  if (!std::all_of(energies.begin(), energies.end(), [](double x) { return finite(x); })) {
    throw TalvoError::invalid_options("diagonal-ensemble energies must be finite");
  }
  // Indices in ascending order of their energies, so that the lowest
  // repeated level is the one named.
  std::vector<std::size_t> order(energies.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(energies[x]) < total_order_key(energies[y]);
  });
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    const double lower = energies[order[k]];
    const double upper = energies[order[k + 1]];
    const double scale = std::max({1.0, std::abs(lower), std::abs(upper)});
    if (!(std::abs(upper - lower) > 1e-12 * scale)) {
      const std::size_t first = std::min(order[k], order[k + 1]);
      const std::size_t second = std::max(order[k], order[k + 1]);
      throw TalvoError::invalid_options(
          "diagonal-ensemble formulas require a nondegenerate spectrum: eigenvalues " + std::to_string(first) +
          " and " + std::to_string(second) + " (" + number_text(energies[first]) + " and " +
          number_text(energies[second]) +
          ") are one level within 1e-12 x max(1, |E|); resolve the degeneracy: analyse each symmetry "
          "sector apart, or add a small field that splits the level");
    }
  }
}

// |<v_j|v_k> - delta_jk| above this refuses an eigenvector set: the weights
// and the observable's tables would not describe the given state.
constexpr double kOrthonormalTolerance = 1e-8;

// Tables of x_mj = <v_m|(O - constant) v_j>: diagonal values A and squared
// moduli R (row-major), in units of 2^unit_exponent, a power of two near the
// largest |x_mj|, so that no scale of the observable overflows or
// underflows them. `constant` is the observable's diagonal mean, taken from
// each diagonal entry before O meets a vector, so that O + c I rounds as O
// does: it adds to the value only.
struct ObservableTables {
  std::vector<double> diagonal;
  std::vector<double> squared;
  int unit_exponent = 0;
  double constant = 0.0;
};

// c(j, m) = sum_k ((O - constant) f v_j)[k] conj(v_m[k]) = f x_mj,
// row-major, for a factor f (a power of two) that multiplies only the
// vectors O is applied to.
std::vector<Complex> eigenbasis_elements(const Eigenvectors& vectors, const LinearOperator& observable,
                                         double constant, double factor) {
  const std::size_t n = vectors.size();
  std::vector<Complex> v(n * n);
  std::vector<Complex> u(n * n);
  std::vector<Complex> scaled(factor == 1.0 ? 0 : n);
  for (std::size_t j = 0; j < n; ++j) {
    Complex* column = v.data() + j * n;
    std::copy(vectors[j].begin(), vectors[j].end(), column);
    std::span<const Complex> input(column, n);
    if (factor != 1.0) {
      for (std::size_t k = 0; k < n; ++k) scaled[k] = column[k] * factor;
      input = scaled;
    }
    observable.apply_shifted(Complex(constant, 0.0), input, std::span<Complex>(u.data() + j * n, n));
  }
  return backend::product_adjoint(u, v, n, n, n);
}

// The largest |x_mj|; NaN when an element is not finite.
double largest_modulus(std::span<const Complex> elements) {
  double largest = 0.0;
  for (const Complex x : elements) {
    const double a = std::hypot(x.real(), x.imag());
    if (!(a <= largest)) largest = a;
    if (!finite(largest)) return std::numeric_limits<double>::quiet_NaN();
  }
  return largest;
}

ObservableTables observable_tables(const Eigenvectors& vectors, const LinearOperator& observable) {
  const std::size_t n = vectors.size();
  require_observable_shape(observable.shape(), n);
  // The real part only: an imaginary constant is no part of a Hermitian
  // observable, and stays in the elements for the test below.
  const std::optional<Complex> mean = observable.diagonal_mean();
  double constant = mean && std::isfinite(mean->real()) ? mean->real() : 0.0;
  // Elements near the largest double overflow their sums: take them as
  // 2^-512 x_mj (O applied to the eigenvectors times 2^-512) and count that
  // factor back in the exponent of the unit. A constant whose removal
  // overflows an entry itself (diag(1.7e308, 1.7e308, -1.7e308) less its
  // mean) is left in.
  std::vector<Complex> c;
  double scale = std::numeric_limits<double>::quiet_NaN();
  int undo_exponent = 0;
  for (const double kept : {constant, 0.0}) {
    for (const int undo : {0, 512}) {
      if (finite(scale)) break;
      c = eigenbasis_elements(vectors, observable, kept, std::ldexp(1.0, -undo));
      scale = largest_modulus(c);
      constant = kept;
      undo_exponent = undo;
    }
  }
  // x_mj = conj(x_jm) for a Hermitian O; the squared moduli below would
  // otherwise stand for (O O^H)_mm, not <m|O^2|m>. The test is relative to
  // the largest element, so the observable's scale does not decide it.
  const auto not_hermitian = [] {
    return TalvoError::invalid_options("diagonal-ensemble observable must be Hermitian");
  };
  if (!finite(scale)) throw not_hermitian();
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t j = m; j < n; ++j) {
      if (!hermitian_pair_within_at(c[j * n + m], c[m * n + j], kObservableTolerance, scale)) {
        throw not_hermitian();
      }
    }
  }
  ObservableTables tables{std::vector<double>(n), std::vector<double>(n * n), 0, constant};
  const int exponent = scale > 0.0 ? std::ilogb(scale) : 0;
  const double inverse = std::ldexp(1.0, -exponent);
  tables.unit_exponent = exponent + undo_exponent;
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t j = 0; j < n; ++j) {
      const Complex x = c[j * n + m] * inverse;
      if (m == j) tables.diagonal[m] = x.real();
      tables.squared[m * n + j] = x.real() * x.real() + x.imag() * x.imag();
    }
  }
  return tables;
}

struct ObservableMoments {
  double value = 0.0;
  double temporal = 0.0;
  double quantum = 0.0;
};

// The observable's diagonal-ensemble value o = sum p_m A_m, its temporal
// fluctuation (sum_{m != j} p_m p_j R_mj)^1/2 and its quantum fluctuation
// (sum p_m <m|O^2|m> - o^2 - temporal^2)^1/2. Weights at or below the
// rounding floor of the entropies count as zero: a fluctuation is the square
// root of a sum over weights, which would lift their rounding (about 1e-17
// for an eigenstate given as a density) to 1e-8 of the observable. The
// quantum fluctuation is summed from nonnegative terms,
//   sum_m p_m [(A_m - o)^2 + sum_{j != m} R_mj (1 - p_j)],
// equal to the difference above for weights of sum 1 and a Hermitian O, but
// free of its cancellation (O = H on an eigenstate answers 0, not 1e-8 E).
// `kept` is scratch space for the floored weights.
ObservableMoments observable_moments(const ObservableTables& tables, std::span<const double> weights,
                                     std::vector<double>& kept) {
  const std::size_t n = weights.size();
  const double floor = entropy_weight_floor(weights);
  kept.assign(weights.begin(), weights.end());
  for (double& p : kept) {
    if (!(p > floor)) p = 0.0;
  }
  double o = 0.0;
  for (std::size_t m = 0; m < n; ++m) o += tables.diagonal[m] * kept[m];
  double temporal = 0.0;
  double quantum = 0.0;
  for (std::size_t m = 0; m < n; ++m) {
    if (kept[m] == 0.0) continue;
    const double* r = tables.squared.data() + m * n;
    double to_others = 0.0;
    double beyond = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == m) continue;
      to_others += r[j] * kept[j];
      beyond += r[j] * (1.0 - kept[j]);
    }
    const double d = tables.diagonal[m] - o;
    temporal += kept[m] * to_others;
    quantum += kept[m] * (d * d + beyond);
  }
  // Back to the observable's units, where each fits a double.
  const int e = tables.unit_exponent;
  const auto unscaled = [](double unit, int exponent, const char* what) {
    const double value = std::ldexp(unit, exponent);
    if (std::isfinite(unit) && !std::isfinite(value)) {
      throw TalvoError::invalid_options(std::string("the diagonal ensemble's ") + what +
                                        " overflows: it is about " + format_scaled_magnitude(std::fabs(unit), exponent) +
                                        ", beyond the largest double (about 1.8e308); scale the observable down");
    }
    return value;
  };
  // The value with the constant added back, formed at the larger one's
  // scale so that it is refused only where the sum itself overflows.
  const int c = tables.constant == 0.0 ? e : std::max(e, std::ilogb(tables.constant));
  const double value = std::ldexp(o, e - c) + std::ldexp(tables.constant, -c);
  return {unscaled(value, c, "observable value"), unscaled(std::sqrt(temporal), e, "temporal fluctuation"),
          unscaled(std::sqrt(quantum), e, "quantum fluctuation")};
}

}  // namespace

DiagonalEnsembleSummary summarize_diagonal_probabilities(std::span<const double> energies,
                                                         std::vector<double> weights) {
  double sum = -0.0;
  for (const double w : weights) sum += w;
  if (weights.empty() || !(sum > kZeroTolerance) || !finite(sum)) {
    throw TalvoError::invalid_options("eigenvectors have no finite overlap with the initial state");
  }
  for (double& w : weights) w /= sum;
  DiagonalEnsembleSummary summary;
  const std::size_t common = std::min(energies.size(), weights.size());
  // The energies at order-one size (times 2^-scale, exact), so that no
  // square overflows on the way to a variance that fits; the mean is back
  // at the energies' size, and a variance beyond the doubles is refused.
  double largest = 0.0;
  for (std::size_t k = 0; k < common; ++k) largest = std::fmax(largest, std::fabs(energies[k]));
  const int scale = largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) : 0;
  double mean = -0.0;
  for (std::size_t k = 0; k < common; ++k) mean += weights[k] * std::ldexp(energies[k], -scale);
  double variance = -0.0;
  for (std::size_t k = 0; k < common; ++k) {
    const double d = std::ldexp(energies[k], -scale) - mean;
    variance += d * d * weights[k];
  }
  mean = std::ldexp(mean, scale);
  const double unit_variance = variance;
  variance = std::ldexp(variance, 2 * scale);
  if (std::isfinite(unit_variance) && !std::isfinite(variance)) {
    throw TalvoError::invalid_options(
        "the diagonal ensemble's energy variance overflows: it is about " +
        format_scaled_magnitude(unit_variance, 2L * scale) + " for eigenvalues of modulus up to " +
        format_scientific(round_up_decimal(largest, 2)) +
        ", beyond the largest double (about 1.8e308); scale the operator down");
  }
  summary.von_neumann_entropy = von_neumann_entropy(weights);
  summary.probabilities = std::move(weights);
  summary.mean_energy = mean;
  summary.energy_variance = variance;
  return summary;
}

DiagonalEnsembleSummary diagonal_ensemble_from_probabilities(std::span<const double> energies,
                                                             std::span<const double> probabilities) {
  if (energies.size() != probabilities.size() ||
      !std::all_of(probabilities.begin(), probabilities.end(), finite_nonnegative)) {
    throw TalvoError::invalid_options(
        "diagonal probabilities must be finite, nonnegative, and match the spectrum");
  }
  std::vector<double> rescaled;
  const std::span<const double> p = near_unit_scale(probabilities, rescaled);
  return summarize_diagonal_probabilities(energies, std::vector<double>(p.begin(), p.end()));
}

DiagonalEnsembleSummary diagonal_ensemble(std::span<const double> energies, const Eigenvectors& eigenvectors,
                                          std::span<const Complex> given_state) {
  if (energies.size() != eigenvectors.size() || !vectors_have_length(eigenvectors, given_state.size())) {
    throw TalvoError::dimension_mismatch("eigensystem and initial state dimensions do not match");
  }
  std::vector<Complex> rescaled;
  const std::span<const Complex> state = near_unit_scale(given_state, rescaled);
  double nu = 0.0;
  for (const Complex z : state) nu += z.real() * z.real() + z.imag() * z.imag();
  if (state.empty() || !finite(nu) || nu <= kZeroTolerance) {
    throw TalvoError::invalid_options("initial state must have positive finite norm");
  }
  std::vector<double> weights(eigenvectors.size());
  for (std::size_t j = 0; j < eigenvectors.size(); ++j) {
    Complex overlap(0.0, 0.0);
    for (std::size_t k = 0; k < state.size(); ++k) overlap += std::conj(eigenvectors[j][k]) * state[k];
    weights[j] = std::norm(overlap) / nu;
  }
  return summarize_diagonal_probabilities(energies, std::move(weights));
}

DiagonalEnsembleSummary diagonal_ensemble_density(std::span<const double> energies,
                                                  const Eigenvectors& eigenvectors,
                                                  std::span<const Complex> given_density) {
  const std::size_t n = energies.size();
  if (eigenvectors.size() != n || !vectors_have_length(eigenvectors, n) ||
      given_density.size() != saturating_mul(n, n)) {
    throw TalvoError::dimension_mismatch("eigensystem and initial density dimensions do not match");
  }
  std::vector<Complex> rescaled;
  const std::span<const Complex> density = near_unit_scale(given_density, rescaled);
  Complex trace(0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) trace += density[i * n + i];
  if (trace.real() <= kZeroTolerance || !finite(trace.real()) ||
      std::abs(trace.imag()) > kDensityTolerance * trace.real()) {
    throw TalvoError::invalid_options("initial density must have a positive real trace");
  }
  // Judged on the scale of the normalised density rho / t.
  const double bound = kDensityTolerance * trace.real();
  std::vector<double> weights(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<Complex>& v = eigenvectors[j];
    Complex q(0.0, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      Complex row(0.0, 0.0);
      for (std::size_t k = 0; k < n; ++k) row += density[i * n + k] * v[k];
      q += std::conj(v[i]) * row;
    }
    if (std::abs(q.imag()) > bound || q.real() < -bound) {
      throw TalvoError::invalid_options("initial density is not positive in the supplied eigenbasis");
    }
    weights[j] = std::max(q.real(), 0.0) / trace.real();
  }
  return summarize_diagonal_probabilities(energies, std::move(weights));
}

std::vector<Complex> diagonal_density_matrix(const Eigenvectors& eigenvectors,
                                             std::span<const double> probabilities) {
  const std::size_t n = eigenvectors.size();
  if (probabilities.size() != n || !vectors_have_length(eigenvectors, n)) {
    throw TalvoError::dimension_mismatch("diagonal density probabilities and eigenvectors do not match");
  }
  if (!std::all_of(probabilities.begin(), probabilities.end(), finite_nonnegative)) {
    throw TalvoError::invalid_options("diagonal density probabilities must be finite and nonnegative");
  }
  std::vector<Complex> rho(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<Complex>& v = eigenvectors[j];
    for (std::size_t r = 0; r < n; ++r) {
      const Complex left = probabilities[j] * v[r];
      Complex* row = rho.data() + r * n;
      for (std::size_t c = 0; c < n; ++c) row[c] += left * std::conj(v[c]);
    }
  }
  return rho;
}

double distribution_entropy(std::span<const double> probabilities, double alpha) {
  if (!finite(alpha) || alpha < 0.0) {
    throw TalvoError::invalid_options("Renyi alpha must be finite and nonnegative");
  }
  if (std::abs(alpha - 1.0) <= kZeroTolerance) return von_neumann_entropy(probabilities);
  const std::optional<double> entropy = renyi_entropy(probabilities, alpha);
  if (!entropy || !finite(*entropy)) {
    throw TalvoError::invalid_options("Renyi probability moment is not positive and finite");
  }
  return *entropy;
}

void require_orthonormal_eigenvectors(const Eigenvectors& eigenvectors) {
  const std::size_t count = eigenvectors.size();
  if (count == 0) return;
  const std::size_t n = eigenvectors.front().size();
  if (!vectors_have_length(eigenvectors, n)) return;
  std::vector<Complex> rows;
  rows.reserve(count * n);
  for (const std::vector<Complex>& v : eigenvectors) rows.insert(rows.end(), v.begin(), v.end());
  // gram[j * count + k] = conj(<v_j|v_k>): only moduli are judged.
  const std::vector<Complex> gram = backend::product_adjoint(rows, rows, count, count, n);
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t k = j; k < count; ++k) {
      const Complex g = gram[j * count + k];
      const double deviation = std::abs(g - Complex(j == k ? 1.0 : 0.0, 0.0));
      if (deviation <= kOrthonormalTolerance) continue;
      const std::string what =
          j == k ? "eigenvector " + std::to_string(j) + " has squared norm " + number_text(g.real())
                 : "eigenvectors " + std::to_string(j) + " and " + std::to_string(k) + " overlap by " +
                       number_text(std::abs(g));
      throw TalvoError::invalid_options(
          "diagonal-ensemble eigenvectors must be orthonormal within 1e-8: " + what +
          "; pass the eigenvectors of one Hermitian eigensolve as eigh answers them");
    }
  }
}

void require_observable_shape(Shape observable, std::uint64_t dimension) {
  if (observable != Shape{dimension, dimension}) {
    throw TalvoError::dimension_mismatch("diagonal-ensemble observable and eigensystem do not match");
  }
}

std::vector<DiagonalEnsembleColumn> analyze_diagonal_ensemble(std::span<const double> energies,
                                                              const Eigenvectors& eigenvectors,
                                                              std::span<const std::vector<double>> columns,
                                                              double alpha,
                                                              const LinearOperator* observable) {
  require_nondegenerate(energies);
  const std::size_t n = energies.size();
  if (eigenvectors.size() != n || !vectors_have_length(eigenvectors, n)) {
    throw TalvoError::dimension_mismatch("diagonal-ensemble eigensystem must be square");
  }
  if (columns.empty()) {
    throw TalvoError::invalid_options("diagonal-ensemble analysis needs at least one probability column");
  }
  std::optional<ObservableTables> tables;
  if (observable != nullptr) tables = observable_tables(eigenvectors, *observable);

  std::vector<DiagonalEnsembleColumn> result;
  result.reserve(columns.size());
  std::vector<double> kept;
  for (const std::vector<double>& column : columns) {
    DiagonalEnsembleSummary summary = diagonal_ensemble_from_probabilities(energies, column);
    DiagonalEnsembleColumn out;
    out.diagonal_entropy = distribution_entropy(summary.probabilities, alpha);
    if (tables) {
      const ObservableMoments moments = observable_moments(*tables, summary.probabilities, kept);
      out.observable = moments.value;
      out.temporal_fluctuation = moments.temporal;
      out.quantum_fluctuation = moments.quantum;
    }
    out.probabilities = std::move(summary.probabilities);
    out.mean_energy = summary.mean_energy;
    out.energy_variance = summary.energy_variance;
    out.von_neumann_entropy = summary.von_neumann_entropy;
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace talvo::measure
