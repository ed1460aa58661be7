#include "solve/lanczos_projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "backend/projected_eigen.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/krylov_kernels.hpp"

namespace talvo::solve {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The largest |Im <q, A q>| that complex arithmetic accepts as Hermitian,
// relative to ||A q||: the rounding of the inner product grows with the
// operator's scale, so a Hermitian operator in any units passes.
constexpr double kDiagonalImaginaryLimit = 1e-10;

// <q, w> (conjugate-linear in q) and ||w||, in one pass.
std::pair<Complex, double> inner_and_norm(std::span<const Complex> q, std::span<const Complex> w) noexcept {
  const double* pq = reinterpret_cast<const double*>(q.data());
  const double* pw = reinterpret_cast<const double*>(w.data());
  double re = 0.0;
  double im = 0.0;
  double squares = 0.0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const double qr = pq[2 * i];
    const double qi = pq[2 * i + 1];
    const double wr = pw[2 * i];
    const double wi = pw[2 * i + 1];
    re += qr * wr + qi * wi;
    im += qr * wi - qi * wr;
    squares += wr * wr + wi * wi;
  }
  return {Complex(re, im), std::sqrt(squares)};
}

// w -= alpha q_j, then w -= beta q_(j-1) when there is one; returns ||w||.
template <typename Scalar>
double three_term_update(Scalar* w, double alpha, const Scalar* qj, double beta, const Scalar* qprev,
                         std::size_t n) noexcept {
  if constexpr (std::is_same_v<Scalar, double>) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double x = w[i] - alpha * qj[i];
      if (qprev != nullptr) x -= beta * qprev[i];
      w[i] = x;
      sum += x * x;
    }
    return std::sqrt(sum);
  } else {
    double* pw = reinterpret_cast<double*>(w);
    const double* pj = reinterpret_cast<const double*>(qj);
    const double* pp = reinterpret_cast<const double*>(qprev);
    double sum = 0.0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
      double x = pw[i] - alpha * pj[i];
      if (pp != nullptr) x -= beta * pp[i];
      pw[i] = x;
      sum += x * x;
    }
    return std::sqrt(sum);
  }
}

void apply_to(const LinearOperator& op, std::span<const double> x, std::span<double> y) {
  op.apply_real(x, y);
}
void apply_to(const LinearOperator& op, std::span<const Complex> x, std::span<Complex> y) { op.apply(x, y); }

// With `reorthogonalise` set, every new residual is also orthogonalised
// against the whole basis (modified Gram-Schmidt, repeated once by the DGKS
// rule): the basis then stays orthonormal to rounding even when it grows to
// the whole space, where the plain recurrence loses orthogonality and with it
// the exactness a whole-space projection claims.
template <typename Scalar>
LanczosProjection run(const LinearOperator& op, KrylovBlock<Scalar> basis, std::size_t m, double norm,
                      bool reorthogonalise) {
  const std::size_t n = basis.length();
  std::vector<double> alpha;
  std::vector<double> beta;
  alpha.reserve(m);
  beta.reserve(m);
  std::vector<Scalar> w(n);
  double residual = 0.0;
  // max_j ||A q_j||, from ||A q_j||^2 = alpha_j^2 + beta_(j-1)^2 + beta_j^2
  // (the last term only matters where there is no breakdown).
  double scale = 0.0;
  for (std::size_t j = 0;; ++j) {
    const std::span<const Scalar> qj = basis[j];
    apply_to(op, qj, w);
    const std::size_t steps = j + 1;
    double a = 0.0;
    if constexpr (std::is_same_v<Scalar, double>) {
      a = real_inner(qj, w);
    } else {
      const auto [z, image] = inner_and_norm(qj, w);
      if (std::fabs(z.imag()) > kDiagonalImaginaryLimit * image) throw TalvoError::not_hermitian();
      a = z.real();
    }
    if (!finite(a)) throw TalvoError::not_converged(steps, kInfinity);
    alpha.push_back(a);
    const Scalar* qprev = j > 0 ? basis[j - 1].data() : nullptr;
    double b = three_term_update(w.data(), a, qj.data(), j > 0 ? beta[j - 1] : 0.0, qprev, n);
    if (reorthogonalise && finite(b)) b = dgks_reorthogonalize(VectorList<Scalar>(basis), w).norm;
    if (!finite(b)) throw TalvoError::not_converged(steps, kInfinity);
    scale = std::max(scale, std::hypot(a, j > 0 ? beta[j - 1] : 0.0));
    if (steps == m || relative_breakdown(b, scale)) {
      residual = b;
      break;
    }
    beta.push_back(b);
    for (Scalar& x : w) x /= b;
    basis.push_back(w);
  }

  auto tridiagonal = backend::tridiagonal_eigenpairs(alpha, beta);
  if (!tridiagonal) throw TalvoError::not_converged(alpha.size(), kInfinity);
  LanczosProjection projection;
  projection.basis = std::move(basis);
  projection.ritz_values = std::move(tridiagonal->values);
  projection.ritz_vectors = std::move(tridiagonal->vectors);
  projection.initial_norm = norm;
  projection.residual_norm = residual;
  projection.scale = scale;
  const std::size_t k = projection.ritz_values.size();
  projection.first_components.resize(k);
  projection.edge_weights.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double first = projection.ritz_vector(0, i);
    projection.first_components[i] = first;
    projection.edge_weights[i] = first * projection.ritz_vector(k - 1, i);
  }
  return projection;
}

}  // namespace

LanczosProjection lanczos_projection(const LinearOperator& op, std::span<const Complex> initial,
                                     std::uint64_t dimension) {
  const double norm = vector_norm(initial);
  if (norm <= kZeroTolerance) {
    LanczosProjection empty;
    empty.basis.emplace<KrylovBlock<Complex>>();
    empty.initial_norm = norm;
    empty.scale = 0.0;
    return empty;
  }
  const std::size_t n = initial.size();
  const std::size_t m =
      static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(dimension, n), 1));

  // A projection that may span the whole space is kept orthonormal; shorter
  // ones run the plain recurrence, whose loss of orthogonality the error
  // bound of the exponential accounts for.
  const bool whole_space = m == n;
  bool real = op.is_real();
  for (std::size_t i = 0; real && i < n; ++i) real = initial[i].imag() == 0.0;
  if (real) {
    KrylovBlock<double> basis(n, m);
    std::vector<double> q0(n);
    for (std::size_t i = 0; i < n; ++i) q0[i] = initial[i].real() / norm;
    basis.push_back(q0);
    return run(op, std::move(basis), m, norm, whole_space);
  }
  KrylovBlock<Complex> basis(n, m);
  std::vector<Complex> q0(n);
  for (std::size_t i = 0; i < n; ++i) q0[i] = initial[i] / norm;
  basis.push_back(q0);
  return run(op, std::move(basis), m, norm, whole_space);
}

}  // namespace talvo::solve
