#include "solve/lanczos_ritz.hpp"

#include <cmath>
#include <limits>

#include "backend/projected_eigen.hpp"
#include "error/talvo_error.hpp"
#include "solve/eigsh_options.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_iter.hpp"
#include "solve/ritz_order.hpp"

namespace talvo::solve {
namespace {

const char* const kCountMismatch = "basis and coefficient counts must be equal and nonzero";

bool all_finite(std::span<const Complex> values) noexcept {
  for (const Complex& z : values) {
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return false;
  }
  return true;
}

}  // namespace

void LanczosOptions::validate() const {
  if (dimension == 0 || !(tolerance > 0.0) || !std::isfinite(tolerance)) {
    throw TalvoError::invalid_options("Lanczos dimension and tolerance must be positive");
  }
}

LanczosRitzDecomposition lanczos_ritz(const LinearOperator& op, std::span<const Complex> initial,
                                      const LanczosOptions& options) {
  options.validate();
  const double nu = vector_norm(initial);
  const std::uint64_t n = initial.size();
  const Shape shape = op.shape();
  if (shape.rows != n || shape.cols != n) {
    throw TalvoError::dimension_mismatch("Lanczos operator and initial vector do not match");
  }
  std::vector<Complex> start(initial.begin(), initial.end());
  normalize(start);

  LanczosIter iter(op, std::move(start), options.dimension, options.tolerance);
  LanczosRitzDecomposition result;
  LanczosDecomposition& d = result.decomposition;
  while (auto step = iter.advance()) {
    d.alphas.push_back(step->alpha);
    d.betas.push_back(step->beta);
  }
  // The last step's residual only tells where the iteration ended.
  if (!d.betas.empty()) d.betas.pop_back();
  d.second_passes = iter.second_passes();
  d.basis = iter.take_basis();
  d.initial_norm = nu;

  const std::size_t m = d.alphas.size();
  const auto tridiagonal = backend::tridiagonal_eigenpairs(d.alphas, d.betas);
  if (!tridiagonal) throw TalvoError::not_converged(m, std::numeric_limits<double>::infinity());
  const std::vector<std::size_t> order =
      ritz_order(tridiagonal->values, EigshTarget(eigsh_target::SmallestAlgebraic{}));
  result.ritz_values.reserve(m);
  result.ritz_vectors.reserve(m);
  for (const std::size_t k : order) {
    result.ritz_values.push_back(tridiagonal->values[k]);
    const double* column = tridiagonal->vectors.data() + k * m;
    result.ritz_vectors.emplace_back(column, column + m);
  }
  return result;
}

std::vector<Complex> linear_combination_qt(std::span<const std::vector<Complex>> basis,
                                           std::span<const Complex> coefficients) {
  if (basis.empty() || basis.size() != coefficients.size())
    throw TalvoError::dimension_mismatch(kCountMismatch);
  const std::size_t n = basis.front().size();
  for (const std::vector<Complex>& q : basis) {
    if (q.size() != n) {
      throw TalvoError::dimension_mismatch("linear-combination basis vectors must have equal lengths");
    }
  }
  std::vector<Complex> x(n);
  for (std::size_t i = 0; i < basis.size(); ++i) {
    const double cr = coefficients[i].real();
    const double ci = coefficients[i].imag();
    const Complex* q = basis[i].data();
    for (std::size_t r = 0; r < n; ++r) {
      x[r] += Complex(cr * q[r].real() - ci * q[r].imag(), cr * q[r].imag() + ci * q[r].real());
    }
  }
  return x;
}

std::vector<Complex> linear_combination_qt(const KrylovBlock<Complex>& basis,
                                           std::span<const Complex> coefficients) {
  if (basis.empty() || basis.size() != coefficients.size())
    throw TalvoError::dimension_mismatch(kCountMismatch);
  std::vector<Complex> x(basis.length());
  block_kernels::combine(basis.data(), basis.size(), basis.length(), coefficients.data(), x.data());
  return x;
}

std::vector<Complex> LanczosRitzDecomposition::linear_combination(
    std::span<const Complex> coefficients) const {
  return linear_combination_qt(decomposition.basis, coefficients);
}

std::vector<Complex> LanczosRitzDecomposition::exponential_action(Complex z) const {
  if (!all_finite({&z, 1}))
    throw TalvoError::invalid_options("Lanczos exponential coefficient must be finite");
  const std::size_t p = ritz_values.size();
  bool consistent = p > 0 && ritz_vectors.size() == p;
  for (const std::vector<double>& s : ritz_vectors) consistent = consistent && s.size() == p;
  if (!consistent) throw TalvoError::internal_state("Lanczos Ritz eigensystem is inconsistent");

  const double nu = decomposition.initial_norm;
  std::vector<Complex> y(p);
  for (std::size_t k = 0; k < p; ++k) {
    const std::vector<double>& s = ritz_vectors[k];
    const Complex g = nu * s[0] * std::exp(Complex(ritz_values[k] * z.real(), ritz_values[k] * z.imag()));
    for (std::size_t i = 0; i < p; ++i) y[i] += g * s[i];
  }
  std::vector<Complex> x = linear_combination_qt(decomposition.basis, y);
  if (!all_finite(x)) throw TalvoError::invalid_options("Lanczos exponential overflowed");
  return x;
}

}  // namespace talvo::solve
