#include "solve/eigsh.hpp"

#include <algorithm>
#include <limits>

#include "core/checked_arithmetic.hpp"
#include "error/talvo_error.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos.hpp"
#include "solve/shift_invert.hpp"
#include "solve/thick_restart.hpp"

namespace talvo::solve {
namespace {

std::uint64_t require_square(const LinearOperator& a) {
  const Shape shape = a.shape();
  if (shape.rows != shape.cols) {
    throw TalvoError::dimension_mismatch("eigsh requires a square operator");
  }
  return shape.rows;
}

bool dense_route(const EigshOptions& options, std::uint64_t n) {
  return n <= kDenseDimension || (n <= kDenseDimensionOpen && !options.krylov_dimension);
}

Eigensystem thick_restart_route(const LinearOperator& a, const EigshOptions& options,
                                std::optional<std::span<const Complex>> start) {
  const bool real = a.is_real() && real_start(start);
  const auto* shift = std::get_if<eigsh_target::Shift>(&options.target);
  if (shift == nullptr) {
    return real ? thick_restarted_eigsh_real(a, options, start, nullptr)
                : thick_restarted_eigsh_complex(a, options, start, nullptr);
  }
  std::unique_ptr<ShiftedLinearSolver> factorization = a.shifted_solver(shift->sigma);
  if (real && factorization && factorization->supports_real()) {
    return thick_restarted_eigsh_real(a, options, start, std::move(factorization));
  }
  return thick_restarted_eigsh_complex(a, options, start, std::move(factorization));
}

}  // namespace

Eigensystem eigsh(const LinearOperator& a, const EigshOptions& options) {
  const std::uint64_t n = require_square(a);
  options.validate(n);
  if (dense_route(options, n)) return dense_eigsh(a, options);
  return expanding_lanczos_eigsh(a, options, std::nullopt);
}

Eigensystem eigsh_with_initial(const LinearOperator& a, const EigshOptions& options,
                               std::span<const Complex> start) {
  const std::uint64_t n = require_square(a);
  options.validate(n);
  validate_eigsh_initial(start, n);
  if (dense_route(options, n)) return dense_eigsh(a, options);
  return expanding_lanczos_eigsh(a, options, start);
}

Eigensystem expanding_lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                                    std::optional<std::span<const Complex>> start) {
  const std::uint64_t n = a.shape().cols;
  if (options.krylov_dimension) {
    if (*options.krylov_dimension > kLanczosThreshold) return lanczos_eigsh(a, options, start);
    return thick_restart_route(a, options, start);
  }

  // One factorisation of (A - sigma I) serves every run.
  ShiftFactorization factorization;
  EigshOptions working = options;
  std::uint64_t m = lanczos_dimension(options, n);
  std::uint64_t used = 0;
  const auto left = [&] { return used > options.max_iterations ? 0 : options.max_iterations - used; };
  // m grows strictly and never exceeds n, so the runs are finite.
  while (true) {
    working.krylov_dimension = m;
    working.max_iterations = m;
    // The last run the budget allows (or of the whole space) keeps its
    // converged pairs and searches for the others by deflated restarts
    // with what the budget leaves, rather than give up.
    const bool last = std::min({saturating_mul(m, 2), n, left() - std::min(left(), m)}) <= m;
    double residual = 0.0;
    try {
      // The run and its check spend from what the caller's budget leaves.
      Eigensystem result = lanczos_eigsh(a, working, start, factorization, left(), last);
      result.iterations = saturating_add(result.iterations, used);
      return result;
    } catch (const TalvoError& error) {
      if (error.kind() != ErrorKind::NotConverged) throw;
      used = saturating_add(used, error.iterations());
      residual = error.residual();
    }
    const std::uint64_t next = std::min({saturating_mul(m, 2), n, left()});
    if (!last && next > m) {
      m = next;
      continue;
    }
    if (n <= kDenseFallbackDimension) {
      Eigensystem result = dense_eigsh(a, options);
      result.iterations = saturating_add(used, result.iterations);
      return result;
    }
    throw TalvoError::not_converged(used, residual);
  }
}

}  // namespace talvo::solve
