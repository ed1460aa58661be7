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

// The Krylov vectors a run keeps: every one (the projection's basis), or
// only the last two that the plain recurrence reads (a run kept for its
// coefficients alone, in O(n) memory).
template <typename Scalar>
class WholeBasis {
 public:
  explicit WholeBasis(KrylovBlock<Scalar> block) : block_(std::move(block)) {}
  std::size_t length() const noexcept { return block_.length(); }
  const Scalar* at(std::size_t j) const noexcept { return block_[j].data(); }
  void push_back(std::span<const Scalar> v) { block_.push_back(v); }
  const KrylovBlock<Scalar>& block() const noexcept { return block_; }
  ProjectedBasis take() { return std::move(block_); }

 private:
  KrylovBlock<Scalar> block_;
};

template <typename Scalar>
class LastTwo {
 public:
  explicit LastTwo(std::vector<Scalar> first) : n_(first.size()), vectors_{std::move(first), {}} {}
  std::size_t length() const noexcept { return n_; }
  // Vector j, for j one of the last two appended.
  const Scalar* at(std::size_t j) const noexcept { return vectors_[j % 2].data(); }
  void push_back(std::span<const Scalar> v) {
    std::vector<Scalar>& slot = vectors_[count_ % 2];
    slot.assign(v.begin(), v.end());
    ++count_;
  }
  ProjectedBasis take() { return KrylovBlock<Scalar>(); }

 private:
  std::size_t n_ = 0;
  std::size_t count_ = 1;
  std::vector<Scalar> vectors_[2];
};

// With `reorthogonalise` set (a whole basis only), every new residual is
// also orthogonalised against the whole basis (modified Gram-Schmidt,
// repeated once by the DGKS rule): the basis then stays orthonormal to
// rounding even when it grows to the whole space, where the plain recurrence
// loses orthogonality and with it the exactness a whole-space projection
// claims.
template <typename Scalar, typename Store>
LanczosProjection run(const LinearOperator& op, Store basis, std::size_t m, double norm,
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
    const std::span<const Scalar> qj(basis.at(j), n);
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
    const Scalar* qprev = j > 0 ? basis.at(j - 1) : nullptr;
    double b = three_term_update(w.data(), a, qj.data(), j > 0 ? beta[j - 1] : 0.0, qprev, n);
    if constexpr (requires { basis.block(); }) {
      if (reorthogonalise && finite(b)) b = dgks_reorthogonalize(VectorList<Scalar>(basis.block()), w).norm;
    }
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
  projection.basis = basis.take();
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

// The projection of `initial` with at most `dimension` steps, its basis kept
// (`keep_basis`) or not.
LanczosProjection project(const LinearOperator& op, std::span<const Complex> initial, std::uint64_t dimension,
                          bool keep_basis) {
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
  auto start = [&]<typename Scalar>(std::vector<Scalar> q0) {
    if (keep_basis) {
      KrylovBlock<Scalar> basis(n, m);
      basis.push_back(q0);
      return run<Scalar>(op, WholeBasis<Scalar>(std::move(basis)), m, norm, whole_space);
    }
    return run<Scalar>(op, LastTwo<Scalar>(std::move(q0)), m, norm, false);
  };
  if (real) {
    std::vector<double> q0(n);
    for (std::size_t i = 0; i < n; ++i) q0[i] = initial[i].real() / norm;
    return start(std::move(q0));
  }
  std::vector<Complex> q0(n);
  for (std::size_t i = 0; i < n; ++i) q0[i] = initial[i] / norm;
  return start(std::move(q0));
}

}  // namespace

LanczosProjection lanczos_projection(const LinearOperator& op, std::span<const Complex> initial,
                                     std::uint64_t dimension) {
  return project(op, initial, dimension, true);
}

LanczosProjection lanczos_coefficients(const LinearOperator& op, std::span<const Complex> initial,
                                       std::uint64_t dimension) {
  const std::uint64_t n = initial.size();
  return project(op, initial, std::min<std::uint64_t>(dimension, n > 1 ? n - 1 : 1), false);
}

}  // namespace talvo::solve
