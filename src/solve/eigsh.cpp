#include "solve/eigsh.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/order_one_scale.hpp"
#include "error/talvo_error.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos.hpp"
#include "solve/ritz_order.hpp"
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
                                std::optional<std::span<const Complex>> start,
                                std::unique_ptr<ShiftedLinearSolver> factorization) {
  const bool real = a.is_real() && real_start(start);
  const bool shift = std::holds_alternative<eigsh_target::Shift>(options.target);
  if (!shift) {
    return real ? thick_restarted_eigsh_real(a, options, start, nullptr)
                : thick_restarted_eigsh_complex(a, options, start, nullptr);
  }
  if (real && factorization && factorization->supports_real()) {
    return thick_restarted_eigsh_real(a, options, start, std::move(factorization));
  }
  return thick_restarted_eigsh_complex(a, options, start, std::move(factorization));
}

// The pairs of a solve at a moved shift, in the order of the requested one.
void order_by(Eigensystem& result, const EigshTarget& target) {
  const std::vector<std::size_t> order = ritz_order(result.eigenvalues, target);
  Eigensystem sorted = result;
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted.eigenvalues[i] = result.eigenvalues[order[i]];
    if (i < result.residuals.size()) sorted.residuals[i] = result.residuals[order[i]];
    if (i < result.eigenvectors.size()) sorted.eigenvectors[i] = std::move(result.eigenvectors[order[i]]);
  }
  result = std::move(sorted);
}

Eigensystem krylov_routes(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, ShiftFactorization& factorization) {
  const std::uint64_t n = a.shape().cols;
  if (options.krylov_dimension) {
    if (*options.krylov_dimension > kLanczosThreshold) {
      // A space this long is close to the whole one: where its restarts run
      // out of budget, a dimension the dense route holds is answered there.
      try {
        return lanczos_eigsh(a, options, start, factorization, options.max_iterations, true);
      } catch (const TalvoError& error) {
        if (error.kind() != ErrorKind::NotConverged || n > kDenseFallbackDimension) throw;
        Eigensystem result = dense_eigsh(a, options);
        result.iterations = saturating_add(error.iterations(), result.iterations);
        return result;
      }
    }
    return thick_restart_route(a, options, start, factorization.release());
  }

  EigshOptions working = options;
  std::uint64_t m = lanczos_dimension(options, n);
  if (m <= options.eigenpairs) {
    // A budget below k leaves no room for a run; the dense route needs no
    // operator products, so it answers whatever the budget.
    if (n <= kDenseFallbackDimension) return dense_eigsh(a, options);
    throw TalvoError::invalid_options(
        "the effective Krylov dimension must exceed eigenpairs; it is min(max(8k + 64, 256), n, "
        "max_iterations) = " +
        std::to_string(m) + " for eigenpairs " + std::to_string(options.eigenpairs) +
        ": raise max_iterations (now " + std::to_string(options.max_iterations) + ") above " +
        std::to_string(options.eigenpairs) + ", or set krylov_dimension above eigenpairs for thick restart");
  }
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

// What a solve that ran out of its budget may change, with the present
// values, appended to its NotConverged text.
std::string budget_remedy(const EigshOptions& options) {
  // Four times the budget lets the runs double twice more.
  const std::string iterations = std::to_string(options.max_iterations) + ", e.g. to " +
                                 std::to_string(saturating_mul(options.max_iterations, 4));
  if (!options.krylov_dimension) {
    return "raise max_iterations (now " + iterations +
           "), which the Lanczos runs and their searches for further copies of degenerate levels share, "
           "or set krylov_dimension (now unset)";
  }
  const std::string m = std::to_string(*options.krylov_dimension);
  if (*options.krylov_dimension > kLanczosThreshold) {
    return "raise max_iterations (now " + iterations + "), of which the run of krylov_dimension " + m +
           " spends " + m + " and its searches for further pairs the rest, or leave krylov_dimension (now " +
           m + ") unset";
  }
  return "raise max_iterations (now " + iterations + ") or krylov_dimension (now " + m + ", at most " +
         std::to_string(kLanczosThreshold) + " for thick restart)";
}

template <typename Solve>
Eigensystem naming_budget(const EigshOptions& options, Solve&& solve) {
  return with_remedy_on(
      ErrorKind::NotConverged, [&] { return budget_remedy(options); }, solve);
}

}  // namespace

Eigensystem eigsh(const LinearOperator& a, const EigshOptions& options) {
  const std::uint64_t n = require_square(a);
  options.validate(n);
  if (dense_route(options, n)) return dense_eigsh(a, options);
  return naming_budget(options, [&] { return expanding_lanczos_eigsh(a, options, std::nullopt); });
}

Eigensystem eigsh_with_initial(const LinearOperator& a, const EigshOptions& options,
                               std::span<const Complex> start) {
  const std::uint64_t n = require_square(a);
  options.validate(n);
  validate_eigsh_initial(start, n);
  if (dense_route(options, n)) return dense_eigsh(a, options);
  // Scaled by a power of two to order one, so that its norm neither
  // overflows nor falls below the zero threshold.
  const int exponent = order_one_scaling_exponent(start);
  if (exponent == 0)
    return naming_budget(options, [&] { return expanding_lanczos_eigsh(a, options, start); });
  std::vector<Complex> scaled(start.begin(), start.end());
  scale_by_power_of_two(scaled, -exponent);
  return naming_budget(options,
                       [&] { return expanding_lanczos_eigsh(a, options, std::span<const Complex>(scaled)); });
}

Eigensystem expanding_lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                                    std::optional<std::span<const Complex>> start) {
  ShiftFactorization factorization;
  const auto* shift = std::get_if<eigsh_target::Shift>(&options.target);
  if (shift == nullptr) return krylov_routes(a, options, start, factorization);
  // One factorisation of (A - sigma I) serves every run, at a shift moved
  // off an eigenvalue where the requested one is singular.
  PreparedShift prepared = prepare_shift(a, shift->sigma, options.seed);
  factorization.provide(std::move(prepared.solver));
  if (!prepared.moved) return krylov_routes(a, options, start, factorization);
  EigshOptions working = options;
  working.target = eigsh_target::Shift{prepared.sigma};
  Eigensystem result = krylov_routes(a, working, start, factorization);
  order_by(result, options.target);
  return result;
}

}  // namespace talvo::solve
