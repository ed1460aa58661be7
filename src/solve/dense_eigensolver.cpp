#include "solve/dense_eigensolver.hpp"

#include <cmath>
#include <vector>

#include "core/hermitian.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/eigenpair_selection.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {
namespace {

// A v into a new vector of the map's row count.
std::vector<Complex> applied(const LinearOperator& a, std::span<const Complex> v) {
  std::vector<Complex> w(v.size(), Complex(0.0, 0.0));
  a.apply(v, w);
  return w;
}

// ||w - lambda v||, one term at a time from index 0.
double difference_norm(std::span<const Complex> w, std::span<const Complex> v, double lambda) {
  double sum = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double re = w[i].real() - lambda * v[i].real();
    const double im = w[i].imag() - lambda * v[i].imag();
    sum += re * re + im * im;
  }
  return std::sqrt(sum);
}

void require_hermitian(std::span<const Complex> m, std::size_t n) {
  // |a_ij - conj(a_ji)| is symmetric in (i, j), so the upper triangle with
  // the diagonal decides.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      const Complex aij = m[i * n + j];
      const Complex aji = m[j * n + i];
      if (hermitian_pair_breaks(aij, aji, kHermitianTolerance)) throw TalvoError::not_hermitian();
    }
  }
}

}  // namespace

HermitianEigensystem hermitian_eigenpairs_all(const LinearOperator& a) {
  const Shape shape = a.shape();
  if (shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("a square operator is required");
  }
  const std::vector<Complex> dense = materialize_dense(a);
  if (shape.rows == 0) return {};
  require_hermitian(dense, static_cast<std::size_t>(shape.rows));
  return backend::hermitian_eigenpairs(dense, shape.rows);
}

Eigensystem eigh_with_options(const LinearOperator& a, bool want_vectors) {
  HermitianEigensystem eigen = hermitian_eigenpairs_all(a);
  Eigensystem result;
  result.residuals.reserve(eigen.eigenvalues.size());
  for (std::size_t k = 0; k < eigen.eigenvalues.size(); ++k) {
    result.residuals.push_back(residual_norm(a, eigen.eigenvectors[k], eigen.eigenvalues[k]));
  }
  result.iterations = eigen.eigenvalues.empty() ? 0 : 1;
  result.eigenvalues = std::move(eigen.eigenvalues);
  if (want_vectors) result.eigenvectors = std::move(eigen.eigenvectors);
  result.converged = true;
  return result;
}

Eigensystem dense_eigsh(const LinearOperator& a, const EigshOptions& options) {
  HermitianEigensystem eigen = hermitian_eigenpairs_all(a);
  const std::vector<std::size_t> selected =
      select_indices(eigen.eigenvalues, options.target, options.eigenpairs);
  Eigensystem result;
  result.eigenvalues.reserve(selected.size());
  result.residuals.reserve(selected.size());
  result.eigenvectors.reserve(selected.size());
  for (std::size_t position : selected) result.eigenvectors.push_back(eigen.eigenvectors[position]);
  for (const auto& v : result.eigenvectors) {
    const RayleighQuotient q = rayleigh_value_and_residual(a, v);
    result.eigenvalues.push_back(q.value);
    result.residuals.push_back(q.residual);
  }
  result.iterations = 1;
  result.converged = true;
  return result;
}

double residual_norm(const LinearOperator& a, std::span<const Complex> v, double lambda) {
  const std::vector<Complex> w = applied(a, v);
  return difference_norm(w, v, lambda);
}

RayleighQuotient rayleigh_value_and_residual(const LinearOperator& a, std::span<const Complex> v) {
  const std::vector<Complex> w = applied(a, v);
  double squared = 0.0;
  for (const Complex& z : v) squared += z.real() * z.real() + z.imag() * z.imag();
  if (!std::isfinite(squared) || squared <= kZeroTolerance) {
    throw TalvoError::not_converged(0, std::sqrt(squared));
  }
  double overlap = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    overlap += v[i].real() * w[i].real() + v[i].imag() * w[i].imag();
  }
  const double theta = overlap / squared;
  return {theta, difference_norm(w, v, theta)};
}

}  // namespace talvo::solve
