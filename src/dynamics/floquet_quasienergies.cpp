#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "backend/dense_backend.hpp"
#include "core/number_format.hpp"
#include "core/total_order.hpp"
#include "dynamics/floquet.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {

// The largest distance of an eigenvalue's modulus from 1 that counts as on
// the unit circle.
constexpr double kUnitCircleTolerance = 1e-8;

}  // namespace

namespace dynamics {

Operator square_operator_in_format(std::uint64_t n, std::vector<Complex> values, MatrixFormat format) {
  Operator dense = Operator::from_dense(n, n, std::move(values));
  return format == MatrixFormat::Dense ? dense : dense.converted(format);
}

FloquetEigensystem floquet_eigensystem_from_dense(std::span<const Complex> unitary, std::uint64_t n,
                                                  double period) {
  // The Schur vectors of a unitary U are orthonormal eigenvectors, also
  // inside degenerate eigenspaces; for a U that is not normal they are not
  // eigenvectors, and the residuals show it.
  const ComplexSchur schur = backend::complex_schur(unitary, n);
  if (n == 0) return {};
  const auto dim = static_cast<std::size_t>(n);
  const std::vector<Complex> image = backend::dense_product(unitary, schur.vectors, n);

  std::vector<double> quasienergies(dim);
  std::vector<double> residuals(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    const Complex lambda = schur.eigenvalues[k];
    const double deviation = std::fabs(std::hypot(lambda.real(), lambda.imag()) - 1.0);
    if (deviation > kUnitCircleTolerance) {
      throw TalvoError::invalid_options(
          "the Floquet propagator is not unitary: an eigenvalue of modulus " +
          format_shortest(std::hypot(lambda.real(), lambda.imag())) + " lies " + format_shortest(deviation) +
          " off the unit circle (more than 1e-08)");
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      const Complex d = image[i * dim + k] - lambda * schur.vectors[i * dim + k];
      sum += d.real() * d.real() + d.imag() * d.imag();
    }
    residuals[k] = std::sqrt(sum);
    // atan2 reads the sign of a zero imaginary part: on the negative real
    // axis +0 gives -pi/T and -0 gives pi/T.
    quasienergies[k] = -std::atan2(lambda.imag(), lambda.real()) / period;
  }

  std::vector<std::size_t> order(dim);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(quasienergies[a]) < total_order_key(quasienergies[b]);
  });

  FloquetEigensystem result;
  result.quasienergies.reserve(dim);
  result.eigenvalues.reserve(dim);
  result.eigenvectors.reserve(dim);
  result.residuals.reserve(dim);
  for (const std::size_t k : order) {
    result.quasienergies.push_back(quasienergies[k]);
    result.eigenvalues.push_back(schur.eigenvalues[k]);
    std::vector<Complex>& v = result.eigenvectors.emplace_back(dim);
    for (std::size_t i = 0; i < dim; ++i) v[i] = schur.vectors[i * dim + k];
    result.residuals.push_back(residuals[k]);
  }
  return result;
}

Operator floquet_effective_hamiltonian(const FloquetEigensystem& eigensystem, std::uint64_t n,
                                       MatrixFormat format) {
  const std::size_t m = std::min(eigensystem.eigenvectors.size(), eigensystem.quasienergies.size());
  for (std::size_t k = 0; k < m; ++k) {
    if (eigensystem.eigenvectors[k].size() != n) {
      throw TalvoError::dimension_mismatch("Floquet eigenvectors must have length " + std::to_string(n));
    }
  }
  checked_dense_count(n, n);
  const auto dim = static_cast<std::size_t>(checked_dense_count(n, m));
  // H = V diag(eps) V^H in one product, V(i, k) = v_k[i].
  std::vector<Complex> v(dim);
  std::vector<Complex> factors(m);
  for (std::size_t k = 0; k < m; ++k) {
    factors[k] = eigensystem.quasienergies[k];
    const std::vector<Complex>& column = eigensystem.eigenvectors[k];
    for (std::size_t i = 0; i < column.size(); ++i) v[i * m + k] = column[i];
  }
  return square_operator_in_format(n, backend::diagonal_similarity(v, factors, n), format);
}

void require_floquet_period(double period) {
  if (!std::isfinite(period) || !(period > 0.0)) {
    throw TalvoError::invalid_options("Floquet analyses require a finite positive period");
  }
}

FloquetAnalysis analyze_floquet_unitary(const LinearOperator& unitary, MatrixFormat format, double period) {
  const Shape shape = unitary.shape();
  if (shape.rows != shape.cols) throw TalvoError::dimension_mismatch("a Floquet propagator must be square");
  const std::uint64_t n = shape.rows;
  std::vector<Complex> values = materialize_dense(unitary);
  require_floquet_period(period);
  const double residual = backend::unitarity_residual(values, n);
  FloquetEigensystem eigensystem = floquet_eigensystem_from_dense(values, n, period);
  Operator effective = floquet_effective_hamiltonian(eigensystem, n, format);
  return FloquetAnalysis{square_operator_in_format(n, std::move(values), format),
                         std::move(effective),
                         std::move(eigensystem),
                         period,
                         period,
                         residual};
}

}  // namespace dynamics

FloquetSpectrum Floquet::spectrum(MatrixFormat format) const {
  const double period = analysis_period();
  // A sum of durations that overflows to infinity is refused as well: every
  // quasi-energy would collapse to zero.
  if (!(period > 0.0) || !std::isfinite(period)) {
    throw TalvoError::invalid_options("Floquet spectra require a positive period");
  }
  const std::uint64_t n = dimension();
  std::vector<Complex> values = unitary_values();
  const double residual = backend::unitarity_residual(values, n);
  FloquetEigensystem eigensystem = dynamics::floquet_eigensystem_from_dense(values, n, period);
  return FloquetSpectrum{dynamics::square_operator_in_format(n, std::move(values), format),
                         std::move(eigensystem), period, protocol_duration(), residual};
}

FloquetAnalysis Floquet::analyze(MatrixFormat format) const {
  FloquetSpectrum spectrum = this->spectrum(format);
  Operator effective = dynamics::floquet_effective_hamiltonian(spectrum.eigensystem, dimension(), format);
  return FloquetAnalysis{std::move(spectrum.unitary),     std::move(effective),
                         std::move(spectrum.eigensystem), spectrum.period,
                         spectrum.protocol_duration,      spectrum.unitarity_residual};
}

}  // namespace talvo
