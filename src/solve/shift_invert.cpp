#include "solve/shift_invert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "backend/projected_eigen.hpp"
#include "backend/sparse_lu.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "operator/power_of_two_scaled.hpp"
#include "solve/krylov_block.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/ritz_order.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::solve {
namespace {

constexpr std::uint64_t kMinimumSteps = 128;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// How far a singular shift is moved, relative to the operator's scale. The
// inverse then spans at most 2^16 times the spectrum's scale: the restarted
// Krylov bases keep enough digits in the other directions to converge them
// to the tolerance (moves of 2^-26 and 2^-20 left residuals stuck near
// 5e-10 on the 12-site Heisenberg ring with the shift on a level).
constexpr double kShiftMove = 0x1p-16;

// w -= sigma v, both parts.
void subtract_shifted(std::span<Complex> w, double sigma, std::span<const Complex> v) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = Complex(w[i].real() - sigma * v[i].real(), w[i].imag() - sigma * v[i].imag());
  }
}

void divide(std::span<Complex> out, std::span<const Complex> v, double by) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = Complex(v[i].real() / by, v[i].imag() / by);
  }
}

// Restarted GMRES for (A - sigma I) y = x. The least-squares problem of each
// cycle is kept in triangular form by Givens rotations as the basis grows,
// so its residual is known after every step and a cycle stops as soon as
// that residual meets the target, rather than always spanning the whole
// restart length.
void gmres(const LinearOperator& a, const EigshOptions& options, double sigma, std::span<const Complex> x,
           std::span<Complex> y) {
  const std::size_t n = x.size();
  if (y.size() != n) {
    throw TalvoError::dimension_mismatch("shifted solve input or output length does not match");
  }
  const double x_norm = vector_norm(x);
  if (x_norm <= kZeroTolerance) {
    std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
    return;
  }
  const std::uint64_t budget = std::max(options.max_iterations, kMinimumSteps);
  const std::size_t restart = std::min(n, kGmresRestartLength);
  const double tau = std::min(0.1 * options.tolerance, 1e-10) * x_norm;

  std::vector<Complex> s(n, Complex(0.0, 0.0));
  std::vector<Complex> r(x.begin(), x.end());
  std::vector<Complex> w(n);
  KrylovBlock<Complex> basis(n, restart + 1);
  // Column j of the Hessenberg matrix is rotated into column j of the upper
  // triangle `h` (row-major, stride `restart`); rotation j is (cosine[j],
  // sine[j]) and `g` the rotated right-hand side beta e_1.
  std::vector<Complex> h((restart + 1) * restart);
  std::vector<Complex> pass(restart + 1);
  std::vector<double> cosine(restart);
  std::vector<Complex> sine(restart);
  std::vector<Complex> g(restart + 1);
  std::vector<Complex> coefficients(restart);
  std::uint64_t steps = 0;

  // Every cycle takes at least one step of the finite budget.
  while (true) {
    const double beta = vector_norm(r);
    if (beta <= tau) {
      std::copy(s.begin(), s.end(), y.begin());
      return;
    }
    basis.clear();
    std::fill(h.begin(), h.end(), Complex(0.0, 0.0));
    std::fill(g.begin(), g.end(), Complex(0.0, 0.0));
    g[0] = Complex(beta, 0.0);
    divide(w, r, beta);
    basis.push_back(w);
    const std::size_t k_max = static_cast<std::size_t>(std::min<std::uint64_t>(restart, budget - steps));
    std::size_t k = 0;
    for (std::size_t j = 0; j < k_max; ++j) {
      a.apply(basis[j], w);
      subtract_shifted(w, sigma, basis[j]);
      double eta = 0.0;
      for (int round = 0; round < 2; ++round) {
        eta = modified_gram_schmidt(basis, w, pass);
        for (std::size_t i = 0; i <= j; ++i) h[i * restart + j] += pass[i];
      }
      k = j + 1;
      for (std::size_t i = 0; i < j; ++i) {
        const Complex upper = h[i * restart + j];
        const Complex lower = h[(i + 1) * restart + j];
        h[i * restart + j] = cosine[i] * upper + sine[i] * lower;
        h[(i + 1) * restart + j] = -std::conj(sine[i]) * upper + cosine[i] * lower;
      }
      const Complex diagonal = h[j * restart + j];
      const double size = std::hypot(std::abs(diagonal), eta);
      if (size > 0.0) {
        if (std::abs(diagonal) > 0.0) {
          cosine[j] = std::abs(diagonal) / size;
          sine[j] = diagonal / std::abs(diagonal) * (eta / size);
          h[j * restart + j] = diagonal / std::abs(diagonal) * size;
        } else {
          cosine[j] = 0.0;
          sine[j] = Complex(1.0, 0.0);
          h[j * restart + j] = Complex(eta, 0.0);
        }
        g[j + 1] = -std::conj(sine[j]) * g[j];
        g[j] = cosine[j] * g[j];
      }
      if (!(eta > kBreakdown) || std::abs(g[j + 1]) <= tau) break;
      divide(w, w, eta);
      if (j + 1 == k_max) break;
      basis.push_back(w);
    }
    // Back substitution in the triangle; a zero on its diagonal is a
    // singular (A - sigma I) on the Krylov space.
    for (std::size_t i = k; i-- > 0;) {
      Complex sum = g[i];
      for (std::size_t q = i + 1; q < k; ++q) sum -= h[i * restart + q] * coefficients[q];
      const Complex pivot = h[i * restart + i];
      if (!(std::abs(pivot) > 0.0) || !std::isfinite(std::abs(pivot)))
        throw TalvoError::not_converged(steps, beta);
      coefficients[i] = sum / pivot;
    }
    for (std::size_t i = 0; i < k; ++i) {
      const Complex c = coefficients[i];
      const std::span<const Complex> v = basis[i];
      for (std::size_t l = 0; l < n; ++l) s[l] += c * v[l];
    }
    a.apply(s, w);
    subtract_shifted(w, sigma, s);
    for (std::size_t l = 0; l < n; ++l) r[l] = x[l] - w[l];
    steps += k;
    if (steps >= budget) throw TalvoError::not_converged(steps, vector_norm(r));
  }
}

// A sparse LU of (A - sigma I) from the entries of an Operator held as csr,
// dia or dense, gathered into compressed columns; null for other maps and
// formats or when the entries and their columns would not fit in memory.
std::unique_ptr<ShiftedLinearSolver> factor_gathered(const LinearOperator& a, double sigma) {
  if (const auto* scaled = dynamic_cast<const PowerOfTwoScaled*>(&a))
    return scaled->scaled_solver(factor_gathered(scaled->unscaled(), scaled->unscaled_shift(sigma)));
  const MatrixFormat format = a.format();
  if (format != MatrixFormat::Csr && format != MatrixFormat::Dia && format != MatrixFormat::Dense) return nullptr;
  const auto* stored = dynamic_cast<const Operator*>(&a);
  if (stored == nullptr) return nullptr;
  const std::uint64_t n = a.shape().cols;
  // The triplets, then the columns beside them (the factorisation makes its
  // own copy): about 56 bytes an entry, twice for headroom.
  if (!holdable(stored->nnz(), 2 * (sizeof(Triplet) + sizeof(std::uint64_t) + sizeof(Complex))) ||
      !holdable(n + 1, sizeof(std::uint64_t))) {
    return nullptr;
  }
  std::vector<Triplet> entries = stored->triplets();
  std::sort(entries.begin(), entries.end(),
            [](const Triplet& x, const Triplet& y) { return x.col != y.col ? x.col < y.col : x.row < y.row; });
  std::vector<std::uint64_t> col_ptr(n + 1, 0);
  std::vector<std::uint64_t> rows;
  std::vector<Complex> values;
  rows.reserve(entries.size());
  values.reserve(entries.size());
  for (const Triplet& t : entries) {
    ++col_ptr[t.col + 1];
    rows.push_back(t.row);
    values.push_back(t.value);
  }
  std::vector<Triplet>().swap(entries);
  for (std::uint64_t c = 0; c < n; ++c) col_ptr[c + 1] += col_ptr[c];
  return factor_shifted_csc(n, col_ptr, rows, values, sigma, a.is_real());
}

}  // namespace

std::unique_ptr<ShiftedLinearSolver> factorize_shift(const LinearOperator& a, double sigma) {
  std::unique_ptr<ShiftedLinearSolver> solver = a.shifted_solver(sigma);
  return solver ? std::move(solver) : factor_gathered(a, sigma);
}

namespace {

// The factorisation at sigma, or null when it is singular (or so nearly that
// a seeded vector's image exceeds `limit`). `none` is set when the operator
// cannot be factorised at all.
std::unique_ptr<ShiftedLinearSolver> regular_factorization(const LinearOperator& a, double sigma, double limit,
                                                           std::uint64_t seed, bool& none) {
  std::unique_ptr<ShiftedLinearSolver> solver;
  try {
    solver = factorize_shift(a, sigma);
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::NotConverged) throw;
    return nullptr;
  }
  none = solver == nullptr;
  if (none) return nullptr;
  const std::size_t n = static_cast<std::size_t>(a.shape().cols);
  std::vector<Complex> v(n);
  std::vector<Complex> x(n);
  deterministic_start_into(std::span<Complex>(v), seed);
  try {
    solver->solve(v, x);
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::NotConverged) throw;
    return nullptr;
  }
  const double size = vector_norm(x);
  if (!std::isfinite(size) || size > limit) return nullptr;
  return solver;
}

}  // namespace

PreparedShift prepare_shift(const LinearOperator& a, double sigma, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(a.shape().cols);
  // The scale of A - sigma I (a lower bound, from one product with a seeded
  // unit vector): that of the spectrum around sigma, not of sigma itself.
  std::vector<Complex> v(n);
  std::vector<Complex> av(n);
  deterministic_start_into(std::span<Complex>(v), seed);
  a.apply(v, av);
  for (std::size_t i = 0; i < n; ++i) av[i] -= sigma * v[i];
  double scale = vector_norm(av);
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = std::max(1.0, std::fabs(sigma));
  // At least a few units in the last place of sigma, so that the move is
  // one.
  const double move =
      std::max(kShiftMove * scale, 4.0 * (std::nextafter(std::fabs(sigma), kInfinity) - std::fabs(sigma)));
  const double limit = 1.0 / move;
  bool none = false;
  PreparedShift prepared;
  prepared.sigma = sigma;
  prepared.solver = regular_factorization(a, sigma, limit, seed, none);
  if (prepared.solver || none) return prepared;
  for (const double step : {move, -move, 3.0 * move, -3.0 * move}) {
    prepared.sigma = sigma + step;
    prepared.moved = true;
    prepared.solver = regular_factorization(a, prepared.sigma, limit, seed, none);
    if (prepared.solver) return prepared;
  }
  throw TalvoError::invalid_options("the shift " + number_text(sigma) +
                                    " is an eigenvalue of the operator: (A - shift I) is singular there and "
                                    "within " + number_text(3.0 * move) + " of it; move the shift");
}

std::vector<std::size_t> settled_nearest(std::span<const double> values, std::span<const double> residuals,
                                         double requested, double moved, std::size_t k) {
  if (values.size() < k || k == 0) return {};
  // D, the largest residual and the size of every figure, whose rounding
  // each distance carries a few units of.
  double farthest = 0.0;
  double uncertainty = 0.0;
  double size = std::max(std::fabs(requested), std::fabs(moved));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]) || !(residuals[i] >= 0.0) || !std::isfinite(residuals[i])) return {};
    farthest = std::max(farthest, std::fabs(values[i] - moved));
    uncertainty = std::max(uncertainty, residuals[i]);
    size = std::max(size, std::fabs(values[i]));
  }
  std::vector<std::size_t> order = ritz_order(values, eigsh_target::Shift{requested});
  order.resize(k);
  const double kth = std::fabs(values[order.back()] - requested);
  const double bound = farthest - std::fabs(moved - requested);
  const double rounding = 8.0 * std::numeric_limits<double>::epsilon() * size;
  if (!(kth <= bound + 2.0 * uncertainty + rounding)) return {};
  return order;
}

void transformed_apply(const LinearOperator& a, const EigshOptions& options,
                       const ShiftedLinearSolver* solver, std::span<const Complex> x, std::span<Complex> y) {
  const auto* shift = std::get_if<eigsh_target::Shift>(&options.target);
  if (shift == nullptr) {
    a.apply(x, y);
    return;
  }
  if (solver != nullptr) {
    solver->solve(x, y);
    return;
  }
  gmres(a, options, shift->sigma, x, y);
}

void krylov_apply(const LinearOperator& a, const EigshOptions& options, const ShiftedLinearSolver* solver,
                  std::span<const double> x, std::span<double> y) {
  if (!std::holds_alternative<eigsh_target::Shift>(options.target)) {
    a.apply_real(x, y);
    return;
  }
  if (solver == nullptr) {
    throw TalvoError::unsupported_backend("real shift-invert requires a reusable real factorization");
  }
  solver->solve_real(x, y);
}

}  // namespace talvo::solve
