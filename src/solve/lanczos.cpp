#include "solve/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "backend/projected_eigen.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "solve/eigenpair_selection.hpp"
#include "solve/krylov_block.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/ritz_order.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::solve {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kSeedStride = 2654435769ULL;
// The least Krylov dimension of the deflated check that confirms an answer.
constexpr std::uint64_t kCheckDimension = 32;

template <typename Scalar>
Eigensystem run(const LinearOperator& a, const EigshOptions& options, std::uint64_t m, std::vector<Scalar> q0,
                const ShiftedLinearSolver* solver, std::uint64_t budget, bool caller_start, bool carry_on,
                RunShortfall* shortfall) {
  const std::size_t n = q0.size();
  const std::uint64_t k = options.eigenpairs;

  KrylovBlock<Scalar> basis(n, static_cast<std::size_t>(m));
  std::vector<double> alpha;
  std::vector<double> beta;
  alpha.reserve(static_cast<std::size_t>(m));
  beta.reserve(static_cast<std::size_t>(m));
  basis.push_back(q0);
  q0 = {};
  std::vector<Scalar> w(n);
  std::uint64_t passes = 0;
  std::uint64_t second_passes = 0;
  // The start vector is draw 0 of the seed (or the caller's).
  std::uint64_t draws = 1;
  // A running bound of ||T||: the largest |alpha_j| + beta_j + beta_(j-1).
  double scale = 0.0;
  // A lower bound of ||A|| (of the Krylov operator but for Shift): the
  // largest ||A q_j||, from the coefficients of its step.
  double a_scale = 0.0;
  const bool shift = std::holds_alternative<eigsh_target::Shift>(options.target);

  // At most m steps: every step either stops or appends a basis vector.
  for (std::size_t j = 0;; ++j) {
    const std::span<const Scalar> qj = basis[j];
    krylov_apply(a, options, solver, qj, w);
    const double a_j = inner_real_part(qj, w);
    alpha.push_back(a_j);
    const double previous = j > 0 ? beta[j - 1] : 0.0;
    // w -= a_j q_j + b_(j-1) q_(j-1), made within the first sweep of the
    // reorthogonalisation.
    const DgksResult reorthogonalized = three_term_reorthogonalize(
        VectorList<Scalar>(basis), w, a_j, qj.data(), previous, j > 0 ? basis[j - 1].data() : nullptr);
    const double after = reorthogonalized.norm;
    passes += reorthogonalized.second_pass ? 2 : 1;
    second_passes += reorthogonalized.second_pass ? 1 : 0;
    const std::uint64_t steps = j + 1;
    // A non-finite coefficient would poison every later vector.
    if (!std::isfinite(a_j) || std::isnan(after)) throw TalvoError::not_converged(steps, kInfinity);
    if (steps == m) break;
    if (!std::isfinite(after)) throw TalvoError::not_converged(steps, kInfinity);
    scale = std::max(scale, std::fabs(a_j) + after + previous);
    if (!shift) a_scale = std::max(a_scale, std::sqrt(a_j * a_j + after * after + previous * previous));
    const std::span<Scalar> next = basis.slot(basis.size());
    if (after <= kBreakdown * scale) {
      // The Krylov space is invariant (relative to the operator's scale):
      // nothing more can be seen from it, so the run goes on from a fresh
      // seeded vector orthogonal to it, uncoupled in T.
      deterministic_start_into(next, draws * kSeedStride + options.seed);
      ++draws;
      const DgksResult fresh = dgks_reorthogonalize(VectorList<Scalar>(basis), next);
      passes += fresh.second_pass ? 2 : 1;
      second_passes += fresh.second_pass ? 1 : 0;
      // The basis spans the whole space.
      if (!(fresh.norm > kBreakdown)) break;
      for (Scalar& x : next) x /= fresh.norm;
      beta.push_back(0.0);
      basis.extend();
      continue;
    }
    beta.push_back(after);
    // The next basis vector, written where it is kept.
    for (std::size_t i = 0; i < n; ++i) next[i] = w[i] / after;
    basis.extend();
  }

  const std::size_t p = basis.size();
  if (p <= k) throw TalvoError::not_converged(p, kInfinity);
  auto tridiagonal = backend::tridiagonal_eigenpairs(alpha, beta);
  if (!tridiagonal) throw TalvoError::not_converged(p, kInfinity);

  const EigshTarget selection = std::holds_alternative<eigsh_target::Shift>(options.target)
                                    ? EigshTarget(eigsh_target::LargestMagnitude{})
                                    : options.target;
  const std::vector<std::size_t> chosen = select_indices(tridiagonal->values, selection, k);

  AnsweredPairs<Scalar> answered{KrylovBlock<Scalar>(n, chosen.size()), {}, {}};
  for (std::size_t l : chosen) {
    const std::span<Scalar> y = answered.vectors.slot(answered.vectors.size());
    block_kernels::combine(basis.data(), p, n, tridiagonal->vectors.data() + l * p, y.data());
    normalize_vector(y);
    apply_operator(a, y, w);
    const double lambda = inner_real_part(std::span<const Scalar>(y), std::span<const Scalar>(w));
    answered.vectors.extend();
    const double residual = residual_norm(std::span<const Scalar>(y), std::span<const Scalar>(w), lambda);
    answered.values.push_back(lambda);
    answered.residuals.push_back(residual);
    // ||A y|| of the unit Ritz vector.
    if (std::isfinite(lambda) && std::isfinite(residual)) {
      a_scale = std::max(a_scale, std::hypot(lambda, residual));
    }
  }
  basis = {};
  if (shift && a_scale < 1.0) a_scale = std::max(a_scale, probe_operator_scale(a, n, options.seed, Scalar{}));

  // The largest failing residual; a NaN one is reported as such.
  bool failed = false;
  double worst = -kInfinity;
  double worst_value = 0.0;
  for (std::size_t i = 0; i < answered.values.size(); ++i) {
    const double residual = answered.residuals[i];
    if (ritz_converged(answered.values[i], residual, options.tolerance, a_scale)) continue;
    failed = true;
    if (std::isnan(residual) || residual > worst) {
      if (!std::isnan(worst)) {
        worst = residual;
        worst_value = answered.values[i];
      }
    }
  }
  if (failed && !carry_on) {
    if (shortfall != nullptr) *shortfall = {worst_value, a_scale};
    throw TalvoError::not_converged(p, worst);
  }
  if (failed) {
    // The converged pairs are kept and the deflated restarts below search
    // for the others (a level of several copies shows only one of them to
    // a single run, however long).
    AnsweredPairs<Scalar> kept{KrylovBlock<Scalar>(n, answered.values.size()), {}, {}};
    for (std::size_t i = 0; i < answered.values.size(); ++i) {
      if (!ritz_converged(answered.values[i], answered.residuals[i], options.tolerance, a_scale)) continue;
      kept.vectors.push_back(answered.vectors[i]);
      kept.values.push_back(answered.values[i]);
      kept.residuals.push_back(answered.residuals[i]);
    }
    answered = std::move(kept);
  }

  // Confirmed by a deflated check, which also finds the copies of a
  // degenerate level that one start vector cannot see. SmallestMagnitude
  // looks inside the spectrum, which a short space does not resolve: its
  // check is as long as the run.
  return confirm_answered(a, options, solver, std::move(answered),
                          KrylovCounters{p, passes, second_passes, draws, a_scale, caller_start},
                          lanczos_check_dimension(options, p), budget);
}

}  // namespace

std::uint64_t lanczos_dimension(const EigshOptions& options, std::uint64_t n) noexcept {
  std::uint64_t m = 0;
  if (options.krylov_dimension) {
    m = *options.krylov_dimension;
  } else {
    std::uint64_t eight_k = 0;
    if (__builtin_mul_overflow(options.eigenpairs, std::uint64_t{8}, &eight_k)) {
      eight_k = std::numeric_limits<std::uint64_t>::max();
    }
    m = std::max<std::uint64_t>(saturating_add(eight_k, 64), 256);
  }
  return std::min({m, options.max_iterations, n});
}

std::uint64_t lanczos_check_dimension(const EigshOptions& options, std::uint64_t run_length) noexcept {
  const bool interior = std::holds_alternative<eigsh_target::SmallestMagnitude>(options.target);
  return std::max<std::uint64_t>({kCheckDimension, saturating_mul(options.eigenpairs, 2), interior ? run_length : 0});
}

Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start) {
  ShiftFactorization factorization;
  return lanczos_eigsh(a, options, start, factorization, options.max_iterations, true);
}

Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization) {
  return lanczos_eigsh(a, options, start, factorization, options.max_iterations, true);
}

Eigensystem lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization,
                          std::uint64_t budget, bool carry_on, RunShortfall* shortfall) {
  const std::uint64_t n = a.shape().cols;
  const auto* shift = std::get_if<eigsh_target::Shift>(&options.target);

  bool real = a.is_real() && real_start(start);
  const ShiftedLinearSolver* solver = nullptr;
  if (real && shift != nullptr) {
    solver = factorization.obtain(a, shift->sigma);
    real = solver != nullptr && solver->supports_real();
  }

  const std::uint64_t m = lanczos_dimension(options, n);
  if (m <= options.eigenpairs) {
    throw TalvoError::invalid_options("the effective Krylov dimension must exceed eigenpairs");
  }
  if (start && start->size() != n) {
    solve::refuse_eigsh_initial_length(start->size(), n);
  }

  if (real) {
    std::vector<double> q0;
    if (start) {
      q0.reserve(start->size());
      for (const Complex& z : *start) q0.push_back(z.real());
      normalize_real(q0);
    } else {
      const std::vector<Complex> drawn = deterministic_start(n, options.seed);
      q0.reserve(drawn.size());
      for (const Complex& z : drawn) q0.push_back(z.real());
    }
    return run<double>(a, options, m, std::move(q0), solver, budget, start.has_value(), carry_on,
                           shortfall);
  }

  std::vector<Complex> q0;
  if (start) {
    q0.assign(start->begin(), start->end());
    normalize(q0);
  } else {
    q0 = deterministic_start(n, options.seed);
  }
  if (shift != nullptr) solver = factorization.obtain(a, shift->sigma);
  return run<Complex>(a, options, m, std::move(q0), solver, budget, start.has_value(), carry_on,
                           shortfall);
}

}  // namespace talvo::solve
