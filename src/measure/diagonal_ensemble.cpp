#include "measure/diagonal_ensemble.hpp"

#include <algorithm>
#include <cmath>

#include "backend/gram_eigenvalues.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/hermitian.hpp"
#include "core/thresholds.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"
#include "measure/density_tolerance.hpp"

namespace talvo::measure {
namespace {

// Hermiticity tolerance of an observable in the eigenbasis.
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
  std::vector<double> sorted(energies.begin(), energies.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
    const double lower = sorted[k];
    const double upper = sorted[k + 1];
    const double scale = std::max({1.0, std::abs(lower), std::abs(upper)});
    if (!(std::abs(upper - lower) > 1e-12 * scale)) {
      throw TalvoError::invalid_options("diagonal-ensemble formulas require a nondegenerate spectrum");
    }
  }
}

// Tables of x_mj = <v_m|O v_j>: diagonal values A, squared moduli R (row-major)
// and their row sums g.
struct ObservableTables {
  std::vector<double> diagonal;
  std::vector<double> squared;
  std::vector<double> row_sums;
};

ObservableTables observable_tables(const Eigenvectors& vectors, const LinearOperator& observable) {
  const std::size_t n = vectors.size();
  if (observable.shape() != Shape{n, n}) {
    throw TalvoError::dimension_mismatch("diagonal-ensemble observable and eigensystem do not match");
  }
  std::vector<Complex> v(n * n);
  std::vector<Complex> u(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    std::copy(vectors[j].begin(), vectors[j].end(), v.begin() + j * n);
    observable.apply(vectors[j], std::span<Complex>(u.data() + j * n, n));
  }
  // c(j, m) = sum_k u_j[k] conj(v_m[k]) = x_mj.
  const std::vector<Complex> c = backend::product_adjoint(u, v, n, n, n);
  u = {};
  v = {};
  ObservableTables tables{std::vector<double>(n), std::vector<double>(n * n), std::vector<double>(n, 0.0)};
  // x_mj = conj(x_jm) for a Hermitian O; the squared moduli below would
  // otherwise stand for (O O^H)_mm, not <m|O^2|m>. Off the diagonal the test
  // is relative to the pair's size, as for operator entries.
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t j = 0; j < n; ++j) {
      const Complex x = c[j * n + m];
      if (m == j) {
        if (std::abs(x.imag()) > kObservableTolerance) {
          throw TalvoError::invalid_options("diagonal-ensemble observable must be Hermitian");
        }
        tables.diagonal[m] = x.real();
      } else if (j > m && hermitian_pair_breaks(x, c[m * n + j], kObservableTolerance)) {
        throw TalvoError::invalid_options("diagonal-ensemble observable must be Hermitian");
      }
      const double r = x.real() * x.real() + x.imag() * x.imag();
      tables.squared[m * n + j] = r;
      tables.row_sums[m] += r;
    }
  }
  return tables;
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
  double mean = -0.0;
  for (std::size_t k = 0; k < common; ++k) mean += weights[k] * energies[k];
  double variance = -0.0;
  for (std::size_t k = 0; k < common; ++k) {
    const double d = energies[k] - mean;
    variance += d * d * weights[k];
  }
  double entropy = -0.0;
  for (const double p : weights) {
    if (p > kZeroTolerance) entropy += p * std::log(p);
  }
  summary.probabilities = std::move(weights);
  summary.mean_energy = mean;
  summary.energy_variance = variance;
  summary.von_neumann_entropy = -entropy;
  return summary;
}

DiagonalEnsembleSummary diagonal_ensemble_from_probabilities(std::span<const double> energies,
                                                             std::span<const double> probabilities) {
  if (energies.size() != probabilities.size() ||
      !std::all_of(probabilities.begin(), probabilities.end(), finite_nonnegative)) {
    throw TalvoError::invalid_options(
        "diagonal probabilities must be finite, nonnegative, and match the spectrum");
  }
  return summarize_diagonal_probabilities(energies,
                                          std::vector<double>(probabilities.begin(), probabilities.end()));
}

DiagonalEnsembleSummary diagonal_ensemble(std::span<const double> energies, const Eigenvectors& eigenvectors,
                                          std::span<const Complex> state) {
  if (energies.size() != eigenvectors.size() || !vectors_have_length(eigenvectors, state.size())) {
    throw TalvoError::dimension_mismatch("eigensystem and initial state dimensions do not match");
  }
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
                                                  std::span<const Complex> density) {
  const std::size_t n = energies.size();
  if (eigenvectors.size() != n || !vectors_have_length(eigenvectors, n) ||
      density.size() != saturating_mul(n, n)) {
    throw TalvoError::dimension_mismatch("eigensystem and initial density dimensions do not match");
  }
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
  if (std::abs(alpha - 1.0) <= kZeroTolerance) {
    double sum = -0.0;
    for (const double p : probabilities) {
      if (p > kZeroTolerance) sum += p * std::log(p);
    }
    return -sum;
  }
  double moment = 0.0;
  for (const double p : probabilities) {
    if (p > kZeroTolerance) moment += std::pow(p, alpha);
  }
  if (probabilities.empty() || !(moment > 0.0) || !finite(moment)) {
    throw TalvoError::invalid_options("Renyi probability moment is not positive and finite");
  }
  return std::log(moment) / (1.0 - alpha);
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
  for (const std::vector<double>& column : columns) {
    DiagonalEnsembleSummary summary = diagonal_ensemble_from_probabilities(energies, column);
    DiagonalEnsembleColumn out;
    out.diagonal_entropy = distribution_entropy(summary.probabilities, alpha);
    if (tables) {
      const std::vector<double>& p = summary.probabilities;
      double o = 0.0;
      double b = 0.0;
      double t = 0.0;
      for (std::size_t m = 0; m < n; ++m) {
        o += tables->diagonal[m] * p[m];
        b += tables->row_sums[m] * p[m];
        const double* r = tables->squared.data() + m * n;
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          if (j != m) row += r[j] * p[j];
        }
        t += p[m] * row;
      }
      out.observable = o;
      out.temporal_fluctuation = std::sqrt(std::max(t, 0.0));
      out.quantum_fluctuation = std::sqrt(std::max(b - t - o * o, 0.0));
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
