/*
 * Turns a start vector and a Hermitian operator into a small eigenproblem, and answers later
 * questions from the stored result without applying the operator again. lanczos_ritz checks and
 * normalises the start, drives LanczosIter until it yields nothing, then diagonalises the
 * collected tridiagonal matrix and sorts its eigenpairs in ascending order. exponential_action
 * works on those eigenpairs to get one coefficient per basis vector, and linear_combination_qt
 * carries the coefficients back to full length. ritz_pair_mismatch goes the other way and tests
 * eigenpairs supplied by a caller against the stored diagonal and off-diagonal.
 */
#include "solve/lanczos_ritz.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/projected_eigen.hpp"
#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "core/vector_phase.hpp"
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
  std::string wrong;
  if (dimension == 0) wrong = ": krylov_dimension is 0";
  // Negating the comparison also refuses a NaN tolerance, which `tolerance <= 0.0` would let
  // through.
  if (!(tolerance > 0.0) || !std::isfinite(tolerance))
    wrong += (wrong.empty() ? ": " : ", ") + std::string("tolerance is ") + format_shortest(tolerance);
  if (!wrong.empty())
    throw TalvoError::invalid_options("Lanczos dimension and tolerance must be positive" + wrong);
}

void require_lanczos_shape(Shape shape, std::uint64_t n) {
  if (shape.rows != n || shape.cols != n) {
    throw TalvoError::dimension_mismatch("Lanczos operator and initial vector do not match");
  }
}

LanczosRitzDecomposition lanczos_ritz(const LinearOperator& op, std::span<const Complex> initial,
                                      const LanczosOptions& options) {
  options.validate();
  const std::uint64_t n = initial.size();
  require_lanczos_shape(op.shape(), n);
  if (!all_finite(initial)) {
    throw TalvoError::invalid_options("Lanczos start vector must have finite entries");
  }
  // The start is normalised as its multiple of order one (an exact power of
  // two), so that any finite nonzero norm serves.
  std::vector<Complex> start(initial.begin(), initial.end());
  const int exponent = order_one_scaling_exponent(start);
  scale_by_power_of_two(start, -exponent);
  const double scaled_norm = vector_norm(start);
  if (!(scaled_norm > 0.0)) throw TalvoError::invalid_options("Lanczos start vector must be nonzero");
  // Undoes the scaling to recover the caller's norm. It can overflow although each entry is
  // finite: two entries of 1.5e308 have a norm of about 2.1e308, beyond the largest double.
  const double nu = std::ldexp(scaled_norm, exponent);
  if (!std::isfinite(nu)) {
    throw TalvoError::invalid_options("Lanczos start vector norm exceeds the double range");
  }
  // The divisor is scaled_norm and not nu, because start holds the scaled entries here.
  for (Complex& z : start) z = Complex(z.real() / scaled_norm, z.imag() / scaled_norm);

  LanczosIter iter(op, std::move(start), options.dimension, options.tolerance, options.scale);
  LanczosRitzDecomposition result;
  LanczosDecomposition& d = result.decomposition;
  // advance() returns the coefficients without copying the vector. The basis stays inside the
  // iterator until take_basis(), which ends the iteration and so must come after this loop.
  while (auto step = iter.advance()) {
    d.alphas.push_back(step->alpha);
    d.betas.push_back(step->beta);
  }
  // The last step's residual only tells where the iteration ended.
  if (!d.betas.empty()) d.betas.pop_back();
  d.second_passes = iter.second_passes();
  d.basis = iter.take_basis();
  d.initial_norm = nu;

  // The number of steps done, which may be below options.dimension. Three steps leave three alphas
  // and, after the pop above, the two betas that couple them.
  const std::size_t m = d.alphas.size();
  const auto tridiagonal = backend::tridiagonal_eigenpairs(d.alphas, d.betas);
  if (!tridiagonal) throw TalvoError::not_converged(m, std::numeric_limits<double>::infinity());
  const std::vector<std::size_t> order =
      ritz_order(tridiagonal->values, EigshTarget(eigsh_target::SmallestAlgebraic{}));
  result.ritz_values.reserve(m);
  result.ritz_vectors.reserve(m);
  // Value and column are read through the same index k, so each pair stays matched after sorting.
  // Eigenvectors lie one after another by column: with m = 3, the one for k = 2 starts at element
  // 6.
  for (const std::size_t k : order) {
    result.ritz_values.push_back(tridiagonal->values[k]);
    const double* column = tridiagonal->vectors.data() + k * m;
    // One phase whichever tridiagonal solver answered.
    fix_vector_phase(result.ritz_vectors.emplace_back(column, column + m));
  }
  return result;
}

std::vector<Complex> linear_combination_qt(std::span<const std::vector<Complex>> basis,
                                           std::span<const Complex> coefficients) {
  // The emptiness test comes first because front() below needs at least one vector.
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
      // The complex product written out in real parts: c = 2 + i and q = 3 + 4i add (6 - 4) + (8 +
      // 3)i = 2 + 11i.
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
  // The loops below index ritz_vectors[k][0] and s[i] unchecked, so they rely on p vectors of
  // length p with p at least 1.
  const std::size_t p = ritz_values.size();
  bool consistent = p > 0 && ritz_vectors.size() == p;
  for (const std::vector<double>& s : ritz_vectors) consistent = consistent && s.size() == p;
  if (!consistent) throw TalvoError::internal_state("Lanczos Ritz eigensystem is inconsistent");

  // exp(theta_k z) = exp(lead) exp(theta_k z - lead) with lead the largest
  // real exponent over the states that reach the result: the sum is formed
  // in range and exp(lead) applied once at the end, so that a result near or
  // below the smallest normal double keeps the digits it can hold and one
  // beyond the largest is refused rather than formed from infinities.
  const double nu = decomposition.initial_norm;
  double lead = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < p; ++k) {
    // A state whose eigenvector has no weight on q_0 adds nothing to the result. Letting it set
    // lead could push the contributing terms down to zero.
    if (ritz_vectors[k][0] != 0.0) lead = std::max(lead, ritz_values[k] * z.real());
  }
  // With no contributing state lead is still minus infinity; 0 keeps the later scaling finite.
  if (!std::isfinite(lead)) lead = 0.0;
  std::vector<Complex> y(p);
  for (std::size_t k = 0; k < p; ++k) {
    const std::vector<double>& s = ritz_vectors[k];
    // Besides saving work, this avoids 0 times infinity: a skipped state did not count towards
    // lead, so its exponent minus lead may be large and positive.
    if (s[0] == 0.0) continue;
    // For z = -1 and Ritz values 800 and 810, lead is -800 and the two factors are 1 and exp(-10),
    // where exp(-800) itself would underflow to 0.
    const Complex g =
        nu * s[0] * std::exp(Complex(ritz_values[k] * z.real() - lead, ritz_values[k] * z.imag()));
    for (std::size_t i = 0; i < p; ++i) y[i] += g * s[i];
  }
  std::vector<Complex> x = linear_combination_qt(decomposition.basis, y);
  // Recorded before the scaling, so that a sum that was already zero can be told from one that
  // exp(lead) wiped out. Single entries may still round to zero; only the loss of all of them is
  // refused.
  const bool nonzero = std::any_of(x.begin(), x.end(), [](Complex v) { return v != Complex(0.0, 0.0); });
  scale_by_exponential(x, lead);
  if (!all_finite(x)) throw TalvoError::invalid_options("Lanczos exponential overflowed");
  if (nonzero && std::all_of(x.begin(), x.end(), [](Complex v) { return v == Complex(0.0, 0.0); })) {
    throw TalvoError::invalid_options(
        "Lanczos exponential underflowed: every entry of exp(c A) v is below "
        "the smallest double");
  }
  return x;
}

std::optional<std::string> LanczosRitzDecomposition::ritz_pair_mismatch(
    std::span<const double> values, std::span<const std::vector<double>> vectors, double tolerance) const {
  const std::vector<double>& alphas = decomposition.alphas;
  const std::vector<double>& betas = decomposition.betas;
  const std::size_t m = alphas.size();
  // Written as size + 1 == m because m - 1 would wrap around for m = 0; an empty decomposition
  // therefore fails here.
  bool square = values.size() == m && vectors.size() == m && betas.size() + 1 == m;
  for (std::size_t k = 0; square && k < m; ++k) square = vectors[k].size() == m;
  if (!square) return "they are not " + std::to_string(m) + " pairs of length " + std::to_string(m);

  double scale = 0.0;
  // std::max keeps its first argument when the second is NaN, so only infinities are caught by the
  // test below. A NaN among the given values is caught by the negated comparison of the shifts.
  for (const double theta : ritz_values) scale = std::max(scale, std::abs(theta));
  for (const double theta : values) scale = std::max(scale, std::abs(theta));
  if (!std::isfinite(scale)) return std::string("an eigenvalue is not finite");
  const double bound = tolerance * scale;

  for (std::size_t j = 0; j < m; ++j) {
    // The overlap is symmetric, so k starts at j. The diagonal case compares the squared norm with
    // 1: a vector of norm 1.001 deviates by about 0.002.
    for (std::size_t k = j; k < m; ++k) {
      double dot = 0.0;
      for (std::size_t i = 0; i < m; ++i) dot += vectors[j][i] * vectors[k][i];
      const double deviation = std::abs(dot - (j == k ? 1.0 : 0.0));
      if (!(deviation <= tolerance)) {
        if (j == k) return "Ritz vector " + std::to_string(k) + " has squared norm " + number_text(dot);
        return "Ritz vectors " + std::to_string(j) + " and " + std::to_string(k) +
               " are not orthogonal (overlap " + number_text(dot) + ")";
      }
    }
  }

  std::vector<double> image(m);
  double first_shift = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::vector<double>& s = vectors[k];
    // One row of T times s. The first row has no left neighbour and the last no right one, hence
    // the two guards.
    for (std::size_t i = 0; i < m; ++i) {
      double t = alphas[i] * s[i];
      if (i > 0) t += betas[i - 1] * s[i - 1];
      if (i + 1 < m) t += betas[i] * s[i + 1];
      image[i] = t;
    }
    // This is the Ritz value of s only because the loop above has already established unit norm.
    double rho = 0.0;
    for (std::size_t i = 0; i < m; ++i) rho += s[i] * image[i];
    double residual = 0.0;
    for (std::size_t i = 0; i < m; ++i) residual = std::hypot(residual, image[i] - rho * s[i]);
    if (!(residual <= bound)) {
      return "Ritz vector " + std::to_string(k) +
             " is not an eigenvector of the tridiagonal matrix (residual " + number_text(residual) + ")";
    }
    // If the vectors have Ritz values 1 and 3, given values 6 and 8 both shift by 5 and pass.
    // Swapped to 8 and 6 they shift by 7 and 3, so pair 1 is reported as 6 where 3 + 7 = 10 was
    // expected.
    const double shift = values[k] - rho;
    if (k == 0) first_shift = shift;
    if (!(std::abs(shift - first_shift) <= bound)) {
      return "eigenvalue " + std::to_string(k) + " is " + number_text(values[k]) +
             " where its vector's Ritz value is " + number_text(rho + first_shift);
    }
  }
  return std::nullopt;
}

}  // namespace talvo::solve
