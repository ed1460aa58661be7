#include "solve/eigsh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "backend/blas_threads.hpp"
#include "backend/projected_eigen.hpp"
#include "backend/sparse_lu.hpp"
#include "core/address_space.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/largest_fitting.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/order_one_scale.hpp"
#include "error/talvo_error.hpp"
#include "operator/on_the_fly_operator.hpp"
#include "operator/operator.hpp"
#include "operator/power_of_two_scaled.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/krylov_block.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos.hpp"
#include "solve/ritz_order.hpp"
#include "solve/shift_invert.hpp"
#include "solve/level_range.hpp"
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

// The pairs of a solve, in the order of `target`.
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

// `beside` bytes and a run's, unknown where either is.
unsigned __int128 beside_plus(unsigned __int128 beside, unsigned __int128 run) noexcept {
  unsigned __int128 sum = 0;
  if (beside == kUnknownBytes || run == kUnknownBytes || __builtin_add_overflow(beside, run, &sum))
    return kUnknownBytes;
  return sum;
}

// `held` bytes of a 64-bit count, unknown where it saturated.
unsigned __int128 held_bytes(std::uint64_t held) noexcept { return held == UINT64_MAX ? kUnknownBytes : held; }

// Whether the first run at `trial` fits with its room beside `held` bytes:
// the advice is followed in a process whose allocator rounds and whose other
// mappings move, so a run that fits to the byte would be refused again.
bool run_fits_with_room(const EigshOptions& trial, std::uint64_t n, std::uint64_t scalar_bytes,
                        std::uint64_t held) {
  const unsigned __int128 run = first_krylov_run_bytes(trial, n, scalar_bytes).total();
  // With a margin: an advised count answers when followed at once.
  return holdable_as_advised(saturated_bytes(beside_plus(held_bytes(held), run)), 1);
}

// The length of the first run without a named Krylov dimension.
std::uint64_t first_run(const EigshOptions& options, std::uint64_t n) {
  return std::min(std::max<std::uint64_t>(saturating_add(saturating_mul(options.eigenpairs, 8), 64), 256), n);
}

// Pairs that take a Krylov run of the whole space, where no dense fallback
// answers: a dense solve is the route for them.
bool dense_share(const EigshOptions& options, std::uint64_t n) {
  return n > kDenseFallbackDimension && first_run(options, n) == n;
}

// What fits when the pairs asked for do not: the most pairs a solve may ask
// for whose first run stays below the whole space and fits beside `held`
// bytes, asked window by window, or a sector.
std::string fewer_pairs_remedy(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                               std::uint64_t held) {
  // The largest count whose first run is shorter than the space and fits
  // beside what is held, with a budget of four times that run.
  EigshOptions trial = options;
  trial.krylov_dimension.reset();
  const auto fits = [&](std::uint64_t k) {
    trial.eigenpairs = k;
    trial.max_iterations = saturating_mul(first_run(trial, n), 4);
    return first_run(trial, n) < n && run_fits_with_room(trial, n, scalar_bytes, held);
  };
  const std::uint64_t low = largest_fitting(1, std::min(options.eigenpairs, n), fits);
  std::string text;
  if (low > 0) {
    trial.eigenpairs = low;
    const std::uint64_t run = first_run(trial, n);
    text += "ask for at most " + std::to_string(low) + " eigenpairs a solve (now " +
            std::to_string(options.eigenpairs) + "), with max_iterations " + std::to_string(saturating_mul(run, 4)) +
            " (now " + std::to_string(options.max_iterations) + "), four times their run of " +
            std::to_string(run) +
            " vectors; windows of them around shifts (target {\"kind\": \"shift\", \"value\": ...}) "
            "cover more, or ";
  }
  return text + "a particle or symmetry sector of the basis, whose states are fewer, makes the solve fit";
}

// The advice for pairs that take a Krylov run of the whole space: the dense
// solve when it fits beside `held` bytes, else what does (fewer_pairs_remedy).
std::string dense_share_remedy(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                               std::uint64_t held) {
  const std::string states = std::to_string(n);
  const std::string head = std::to_string(options.eigenpairs) + " eigenpairs of " + states +
                           " states take a Krylov run of the whole space (8k + 64 vectors, at most n), slower "
                           "than diagonalising it";
  const std::uint64_t dense = saturating_add(
      held, saturating_add(dense_solve_bytes(n, scalar_bytes == sizeof(Complex)),
                           reserved_address_space(backend::blas_workspace_to_map())));
  const std::uint64_t available = available_memory_bytes();
  if (dense <= available) return head + ": " + std::string(kDenseSolves) + " answers all " + states + " pairs";
  return head + ", and " + std::string(kDenseSolves) + " would hold " + std::to_string(dense) +
         " bytes, more than the " + std::to_string(available) + " bytes this process may still allocate: " +
         fewer_pairs_remedy(options, n, scalar_bytes, held);
}

// A budget that leaves no run longer than k: four times the first run lets
// it double twice, where that run fits beside `held` bytes; else what does.
std::string short_budget_remedy(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                std::uint64_t held) {
  const std::uint64_t run = first_run(options, n);
  EigshOptions raised = options;
  raised.max_iterations = saturating_mul(run, 4);
  const unsigned __int128 advised =
      beside_plus(held_bytes(held), first_krylov_run_bytes(raised, n, scalar_bytes).total());
  std::uint64_t available = 0;
  if (!holdable_measured(saturated_bytes(advised), available)) {
    return "a run of " + std::to_string(run) + " vectors, which " + std::to_string(options.eigenpairs) +
           " eigenpairs take, would hold " + krylov_bytes_text(advised) + " bytes, more than the " +
           std::to_string(available) + " bytes this process may still allocate: " +
           fewer_pairs_remedy(options, n, scalar_bytes, held);
  }
  return "raise max_iterations (now " + std::to_string(options.max_iterations) + ") to " +
         std::to_string(saturating_mul(run, 4)) + ", four times the run of " + std::to_string(run) +
         " vectors that " + std::to_string(options.eigenpairs) + " eigenpairs take";
}

// The refusal of a first run of m <= k vectors.
[[noreturn]] void refuse_short_run(const EigshOptions& options, std::uint64_t n, std::uint64_t m,
                                   std::uint64_t scalar_bytes, std::uint64_t held) {
  throw TalvoError::invalid_options(
      "the effective Krylov dimension must exceed eigenpairs; it is min(max(8k + 64, 256), n, "
      "max_iterations) = " +
      std::to_string(m) + " for eigenpairs " + std::to_string(options.eigenpairs) + ": " +
      (dense_share(options, n) ? dense_share_remedy(options, n, scalar_bytes, held)
                                : short_budget_remedy(options, n, scalar_bytes, held)));
}

// A run of twice the vectors whose worst residual is not halved, below this
// share of its pair's magnitude, has met the rounding of the operator's
// products (about eps ||A|| per product, and more as the Ritz vector sums
// the basis): no longer run lowers it, while a run still converging halves
// it at each doubling.
constexpr double kResidualFloorShare = 1e-10;

// The refusal of a tolerance below the residual the runs stay at: "the
// residual stays at about R over runs of m' and m vectors ...: ask for a
// tolerance of T or more", T four times the share of the pair's magnitude
// that R is, rounded up to one digit; nothing when the runs do not show such
// a floor (or the tolerance already asks for that much).
std::optional<TalvoError> residual_floor(const EigshOptions& options, std::uint64_t used,
                                         std::uint64_t previous_m, std::uint64_t m, double previous,
                                         double residual, const RunShortfall& shortfall) {
  if (!(shortfall.scale >= 0.0) || !(residual >= previous / 2.0) || !std::isfinite(residual)) return {};
  const double magnitude = converged_residual(shortfall.value, 1.0, shortfall.scale);
  const double share = residual / magnitude;
  if (!(share <= kResidualFloorShare)) return {};
  const double advised = round_up_decimal(4.0 * share, 1);
  if (!(advised > options.tolerance)) return {};
  return TalvoError::not_converged(used, residual)
      .with_remedy("the residual stays at about " + format_shortest(round_up_decimal(residual, 2)) +
                   " over runs of " + std::to_string(previous_m) + " and " + std::to_string(m) +
                   " vectors, the rounding of this operator's products (a longer run does not lower it), "
                   "above what the tolerance (now " +
                   format_shortest(options.tolerance) + ") allows: ask for a tolerance of " +
                   format_shortest(advised) + " or more");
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
    refuse_short_run(options, n, m, a.is_real() && real_start(start) ? sizeof(double) : sizeof(Complex), 0);
  }
  std::uint64_t used = 0;
  const auto left = [&] { return used > options.max_iterations ? 0 : options.max_iterations - used; };
  // The worst residual of the run before, and its length.
  double previous = std::numeric_limits<double>::infinity();
  std::uint64_t previous_m = 0;
  RunShortfall known{0.0, -1.0};
  // m grows strictly and never exceeds n, so the runs are finite.
  while (true) {
    working.krylov_dimension = m;
    working.max_iterations = m;
    // The last run the budget allows (or of the whole space) keeps its
    // converged pairs and searches for the others by deflated restarts
    // with what the budget leaves, rather than give up.
    const bool last = std::min({saturating_mul(m, 2), n, left() - std::min(left(), m)}) <= m;
    double residual = 0.0;
    RunShortfall shortfall{0.0, -1.0};
    try {
      // The run and its check spend from what the caller's budget leaves.
      Eigensystem result = lanczos_eigsh(a, working, start, factorization, left(), last, &shortfall);
      result.iterations = saturating_add(result.iterations, used);
      return result;
    } catch (const TalvoError& error) {
      if (error.kind() != ErrorKind::NotConverged) throw;
      used = saturating_add(used, error.iterations());
      residual = error.residual();
    }
    // A run twice as long that does not lower the residual shows the
    // rounding floor: refused now, naming a tolerance it meets, rather
    // than after the budget is spent on longer runs that stay there. The
    // last run, which carries on with deflated searches, reports no Ritz
    // value: its pair's is the run's before.
    // (Where the dense fallback answers, it answers this too.)
    if (shortfall.scale >= 0.0) known = shortfall;
    if (n > kDenseFallbackDimension) {
      if (std::optional<TalvoError> floor = residual_floor(options, used, previous_m, m, previous, residual, known))
        throw *floor;
    }
    previous = residual;
    previous_m = m;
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

// The formats that hold their entries, which shift-invert factorises.
constexpr const char* kStoredFormats = "a stored format (\"csc\", \"csr\", \"dia\" or \"dense\")";

// An operator a stored format would factorise: the built operator of terms
// or matrices, or the terms of a "matrix_free" solve applied on the fly
// (not a projection or another map computed on the fly).
bool stored_operator(const LinearOperator& a) {
  return dynamic_cast<const Operator*>(&a) != nullptr || dynamic_cast<const OnTheFlyOperator*>(&a) != nullptr;
}

// What a solve that ran out of its budget may change, with the present
// values, appended to its NotConverged text. `gmres`: the shift-invert
// products were GMRES solves, for want of a factorisation.
std::string budget_remedy(const LinearOperator& a, const EigshOptions& options, bool gmres) {
  const std::uint64_t n = a.shape().cols;
  if (dense_share(options, n))
    return dense_share_remedy(options, n, a.is_real() ? sizeof(double) : sizeof(Complex), 0);
  const bool matrix_free = a.format() == MatrixFormat::MatrixFree && stored_operator(a);
  if (gmres && matrix_free) {
    // More budget does not help GMRES at an interior shift; the LU does.
    const double sigma = std::get<eigsh_target::Shift>(options.target).sigma;
    return "on the \"matrix_free\" format nothing is factorised, so each product with (A - shift I)^-1 at "
           "the shift " +
           format_shortest(sigma) + " is a GMRES solve of up to max(max_iterations, 128) = " +
           std::to_string(std::max<std::uint64_t>(options.max_iterations, 128)) +
           " steps, and a failed one gives its steps as the count: give " + kStoredFormats +
           ", whose LU solves with A - shift I exactly";
  }
  if (std::holds_alternative<eigsh_target::SmallestMagnitude>(options.target) && stored_operator(a)) {
    // Lanczos finds the interior of the spectrum last; shift-invert at 0
    // makes the eigenvalues nearest 0 the extremal ones.
    // The shifted run needs a budget of its own: below four times its first
    // run (or its krylov_dimension), the budget its own refusal would name
    // is named here, so that the advice answers as given.
    const std::uint64_t run = options.krylov_dimension ? *options.krylov_dimension : first_run(options, n);
    const std::uint64_t needed = saturating_mul(run, 4);
    const std::string budget = options.max_iterations < needed
                                   ? ", with max_iterations (now " + std::to_string(options.max_iterations) +
                                         ") raised to " + std::to_string(needed)
                                   : std::string();
    return std::string("the eigenvalues nearest 0 lie inside the spectrum, where Lanczos converges slowest: "
                       "ask for target {\"kind\": \"shift\", \"value\": 0} (shift-invert") +
           (matrix_free ? std::string(", with ") + kStoredFormats + " in place of \"matrix_free\"" : std::string()) +
           budget + ")";
  }
  // Four times the budget lets the runs double twice more.
  const std::string iterations = std::to_string(options.max_iterations) + ", e.g. to " +
                                 std::to_string(saturating_mul(options.max_iterations, 4));
  if (!options.krylov_dimension) {
    // A budget below four times the first run is raised to that at once.
    const std::uint64_t raised =
        std::max(saturating_mul(options.max_iterations, 4), saturating_mul(first_run(options, n), 4));
    return "raise max_iterations (now " + std::to_string(options.max_iterations) + ", e.g. to " +
           std::to_string(raised) +
           "), which the Lanczos runs and their searches for further copies of degenerate levels share, "
           "or set krylov_dimension (now unset)";
  }
  const std::string m = std::to_string(*options.krylov_dimension);
  // Unset, the default route's first run must fit in the budget (above the
  // dense fallback, which answers whatever the budget): a budget below it
  // is named with the change, four times that run, as the default route's
  // own refusal would name it.
  EigshOptions unset = options;
  unset.krylov_dimension.reset();
  const std::uint64_t default_run = first_run(unset, n);
  const std::string unset_budget =
      n > kDenseFallbackDimension && options.max_iterations < default_run
          ? " with max_iterations " + std::to_string(saturating_mul(default_run, 4))
          : std::string();
  if (*options.krylov_dimension > kLanczosThreshold) {
    return "raise max_iterations (now " + iterations + "), of which the run of krylov_dimension " + m +
           " spends " + m + " and its searches for further pairs the rest, or leave krylov_dimension (now " +
           m + ") unset" + unset_budget;
  }
  // The default route (no krylov_dimension) runs with more vectors, grown
  // on failure: the route for levels with many copies. A krylov_dimension
  // may not exceed the budget either.
  const std::uint64_t largest = std::min(kLanczosThreshold, options.max_iterations);
  const std::string cap = largest == kLanczosThreshold
                              ? ", at most " + std::to_string(kLanczosThreshold) + " for thick restart"
                              : ", at most " + std::to_string(largest) + ", the max_iterations";
  if (*options.krylov_dimension >= largest)
    return "raise max_iterations (now " + iterations + "), or leave krylov_dimension (now " + m + cap + ") unset" +
           unset_budget;
  return "raise max_iterations (now " + iterations + ") or krylov_dimension (now " + m + cap +
         "), or leave krylov_dimension unset" + unset_budget;
}

template <typename Solve>
Eigensystem naming_budget(const LinearOperator& a, const EigshOptions& options, bool gmres, Solve&& solve) {
  return with_remedy_on(
      ErrorKind::NotConverged, [&] { return budget_remedy(a, options, gmres); }, solve);
}

}  // namespace

namespace {

// What to change so that the first run fits beside `held` bytes: the
// largest krylov_dimension below the current one whose run fits, else fewer
// pairs with the shortest run, else a sector.
std::string first_run_advice(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                             std::uint64_t held) {
  std::string advice;
  const std::uint64_t k = options.eigenpairs;
  const std::uint64_t current =
      options.krylov_dimension ? *options.krylov_dimension : lanczos_dimension(options, n);
  // The fewest vectors a run may have, and the largest count below the
  // current one that fits with room to spare (the bytes grow with the
  // count).
  EigshOptions trial = options;
  const auto fits = [&](std::uint64_t m) {
    trial.krylov_dimension = m;
    return run_fits_with_room(trial, n, scalar_bytes, held);
  };
  // Runs of thick restart (up to the threshold) and of one Lanczos basis
  // (above it) each grow with the count.
  const std::uint64_t top = std::min(current, std::min(n, options.max_iterations) + 1);
  const std::uint64_t found = largest_fitting_either_side(saturating_add(k, 1), top, kLanczosThreshold, fits);
  // Many pairs from a short run take many restarts: the budget named with
  // a count is one they converge within (100 products a pair), where it
  // is more than the solve has now.
  const auto budget = [&](std::uint64_t pairs) -> std::string {
    const std::uint64_t enough = saturating_mul(pairs, 100);
    if (enough <= options.max_iterations) return "";
    return " and max_iterations " + std::to_string(enough) + " (now " + std::to_string(options.max_iterations) + ")";
  };
  if (found != 0) {
    advice = "a krylov_dimension of " + std::to_string(found) + " (now " +
             (options.krylov_dimension ? std::to_string(current) : std::string("unset")) + ")" + budget(k) +
             " fits, at the cost of more restarts";
  } else {
    // Fewer pairs help only where a run for fewer fits, at a Krylov
    // dimension of twice the pairs (and 16 more than them at least), whose
    // restarts converge; else only shorter vectors do.
    const auto dimension_for = [](std::uint64_t pairs) {
      return std::max(saturating_mul(pairs, 2), saturating_add(pairs, 16));
    };
    const auto fewer_fits = [&](std::uint64_t pairs) {
      trial.eigenpairs = pairs;
      trial.krylov_dimension = std::min(dimension_for(pairs), n);
      return *trial.krylov_dimension > pairs && run_fits_with_room(trial, n, scalar_bytes, held);
    };
    const std::uint64_t fewer = largest_fitting(1, k, fewer_fits);
    advice = std::string(fewer > 0 ? "at most " + std::to_string(fewer) + " eigenpairs (now " + std::to_string(k) +
                                         ") with a krylov_dimension of " +
                                         std::to_string(std::min(dimension_for(fewer), n)) + budget(fewer) + ", or "
                                   : "") +
             "a particle or symmetry sector of the basis, whose vectors are shorter, makes it fit";
  }
  return advice;
}

}  // namespace

std::vector<NamedBytes> KrylovRunBytes::parts() const {
  return {{"the Krylov vectors", vector_bytes},
          {"the projected problem", projection},
          {"the dense library's workspace", workspace},
          {"the room beside the Krylov vectors", room}};
}

unsigned __int128 KrylovRunBytes::total() const noexcept {
  const std::vector<NamedBytes> named = parts();
  return named_bytes_sum(named);
}

KrylovRunBytes first_krylov_run_bytes(const EigshOptions& options, std::uint64_t n,
                                      std::uint64_t scalar_bytes) noexcept {
  KrylovRunBytes run;
  if (dense_route(options, n)) return run;
  const std::uint64_t k = options.eigenpairs;
  const bool thick = options.krylov_dimension && *options.krylov_dimension <= kLanczosThreshold;
  const std::uint64_t m = thick ? thick_restart_dimension(options, n) : lanczos_dimension(options, n);
  run.dimension = m;
  // A thick-restart cycle of `cycle` vectors: the locked pairs, then the
  // cycle's vectors and their images, each with room for the Ritz pairs
  // formed beside them; a spare vector and the start; the answer's
  // eigenvectors, complex, formed while the run still holds its blocks.
  const auto thick_vectors = [&](std::uint64_t cycle) {
    const std::uint64_t half = std::max<std::uint64_t>(cycle / 2, 1);
    const bool magnitude = std::holds_alternative<eigsh_target::LargestMagnitude>(options.target);
    const std::uint64_t ritz = std::min(magnitude ? std::max<std::uint64_t>(k, 2) : k, half);
    std::uint64_t vectors = std::min(std::min(n, saturating_add(k, cycle)), saturating_add(k, half));
    vectors = saturating_add(vectors, saturating_mul(saturating_add(cycle, ritz), 2));
    vectors = saturating_add(vectors, 2);
    return saturating_add(vectors, saturating_mul(k, std::max<std::uint64_t>(sizeof(Complex) / scalar_bytes, 1)));
  };
  if (thick) {
    run.vectors = thick_vectors(m);
  } else {
    // One Lanczos basis, the Ritz vectors formed from it and the start;
    // the eigenvectors of its tridiagonal projection and their solver's
    // work. Once the basis is gone the pairs are confirmed by a deflated
    // check, a thick-restart cycle beside them, which holds more than the
    // run where the pairs are many.
    run.vectors = saturating_add(saturating_add(m, k), 1);
    run.projection = saturating_mul(saturating_mul(m, m), 2 * sizeof(double));
    run.vectors = std::max(run.vectors, thick_vectors(std::min(lanczos_check_dimension(options, m), n)));
  }
  run.vector_bytes = krylov_bytes(0, run.vectors, n, scalar_bytes);
  // The dense library's workspace, which the projection's solver maps where
  // it can, is left room for (it counts only under an address-space limit).
  if (m > backend::kRotationsOnlyOrder) run.workspace = reserved_address_space(backend::blas_workspace_to_map());
  const unsigned __int128 rest = run.total();
  run.room = rest == kUnknownBytes ? kUnknownBytes : rest / 16;
  return run;
}

std::uint64_t dense_solve_bytes(std::uint64_t n, bool complex_matrix) noexcept {
  const std::uint64_t count = saturating_mul(n, n);
  return saturating_mul(count, sizeof(Complex) + (complex_matrix ? 4 * sizeof(Complex)
                                                                 : sizeof(Complex) + 3 * sizeof(double)));
}

KrylovRunBytes judge_first_krylov_run(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                      std::span<const NamedBytes> beside) {
  if (dense_route(options, n)) return {};
  const unsigned __int128 beside_bytes = named_bytes_sum(beside);
  const std::uint64_t held = saturated_bytes(beside_bytes);
  const std::uint64_t k = options.eigenpairs;
  if (!(options.krylov_dimension && *options.krylov_dimension <= kLanczosThreshold)) {
    const std::uint64_t m = lanczos_dimension(options, n);
    if (m <= k) {
      if (n <= kDenseFallbackDimension) return {};
      refuse_short_run(options, n, m, scalar_bytes, held);
    }
  }
  const KrylovRunBytes run = first_krylov_run_bytes(options, n, scalar_bytes);
  const unsigned __int128 bytes = beside_plus(beside_bytes, run.total());
  std::uint64_t available = 0;
  if (holdable_measured(saturated_bytes(bytes), available)) return run;
  std::vector<NamedBytes> parts(beside.begin(), beside.end());
  for (NamedBytes& part : run.parts()) parts.push_back(std::move(part));
  throw TalvoError::invalid_options("a Krylov basis of " + std::to_string(run.dimension) + " vectors of length " +
                                    std::to_string(n) + " cannot be held: the run would hold " +
                                    krylov_bytes_text(bytes) + " bytes at once (" + named_bytes_text(parts) +
                                    "), more than the " + std::to_string(available) +
                                    " bytes this process may still allocate; " +
                                    first_run_advice(options, n, scalar_bytes, held));
}

std::uint64_t judge_first_krylov_run(const EigshOptions& options, std::uint64_t n, std::uint64_t scalar_bytes,
                                     std::uint64_t held) {
  const NamedBytes beside[] = {
      {"what the solve holds beside the run", held == UINT64_MAX ? kUnknownBytes : held}};
  return judge_first_krylov_run(options, n, scalar_bytes, beside).vectors;
}

namespace {

// Operator scales 2^e within these powers run as they are; the Krylov runs
// of others run on 2^-e A, whose norms neither square past the double range
// nor fall under the absolute breakdown and zero thresholds, and their
// values and residuals are scaled back. Exact powers of two change no
// rounding, so the answers are those of the operator's own scale.
constexpr int kSmallestUnscaled = -16;
constexpr int kLargestUnscaled = 256;

Eigensystem scaled_krylov(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start) {
  const int e = operator_scale_exponent(a);
  if (e >= kSmallestUnscaled && e <= kLargestUnscaled) return expanding_lanczos_eigsh(a, options, start);
  const PowerOfTwoScaled scaled(a, -e);
  EigshOptions working = options;
  if (auto* shift = std::get_if<eigsh_target::Shift>(&working.target)) shift->sigma = std::ldexp(shift->sigma, -e);
  Eigensystem result;
  try {
    result = expanding_lanczos_eigsh(scaled, working, start);
  } catch (const TalvoError& refusal) {
    if (refusal.kind() != ErrorKind::NotConverged) throw;
    // The budget's advice holds as given; residuals and values in it are
    // those of the scaled operator, as the text says.
    const std::string& text = refusal.message();
    const std::size_t residual = text.find("residual=");
    const std::size_t cut = residual == std::string::npos ? residual : text.find("; ", residual);
    throw TalvoError::not_converged(refusal.iterations(), std::ldexp(refusal.residual(), e))
        .with_remedy("solved as A / 2^" + std::to_string(e) + " (the scale of A's entries), whose values are A's over 2^" +
                     std::to_string(e) + (cut == std::string::npos ? std::string() : ": " + text.substr(cut + 2)));
  }
  for (double& value : result.eigenvalues) value = std::ldexp(value, e);
  for (double& r : result.residuals) r = std::ldexp(r, e);
  require_written_answer(result);
  return result;
}

}  // namespace

Eigensystem eigsh(const LinearOperator& a, const EigshOptions& options) {
  const std::uint64_t n = require_square(a);
  options.validate(n);
  if (dense_route(options, n)) return dense_eigsh(a, options);
  return scaled_krylov(a, options, std::nullopt);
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
  if (exponent == 0) return scaled_krylov(a, options, start);
  std::vector<Complex> scaled(start.begin(), start.end());
  scale_by_power_of_two(scaled, -exponent);
  return scaled_krylov(a, options, std::span<const Complex>(scaled));
}

namespace {

// The pairs nearest a shift that lies beyond the spectrum by more than the
// spectrum is wide. There (A - shift I)^-1 is nearly a multiple of the
// identity, whose differences drown in the rounding of the shift (a shift of
// 1e17 leaves none), while the nearest levels are simply the algebraically
// smallest (a shift below) or largest (above) ones: those are solved for and
// answered in order of distance. Nothing for a nearer shift, or where the
// levels found do not all lie on the far side of the shift (the estimate of
// the spectrum fell short): shift-invert answers then.
std::optional<Eigensystem> far_shift_eigsh(const LinearOperator& a, const EigshOptions& options,
                                           std::optional<std::span<const Complex>> start) {
  const double sigma = std::get<eigsh_target::Shift>(options.target).sigma;
  const std::optional<LevelRange> estimate = estimate_level_range(a, options.seed);
  if (!estimate) return std::nullopt;
  const double width = estimate->high - estimate->low;
  const bool below = sigma < estimate->low - width;
  if (!below && !(sigma > estimate->high + width)) return std::nullopt;
  EigshOptions extreme = options;
  if (below)
    extreme.target = eigsh_target::SmallestAlgebraic{};
  else
    extreme.target = eigsh_target::LargestAlgebraic{};
  ShiftFactorization none;
  Eigensystem result =
      naming_budget(a, extreme, false, [&] { return krylov_routes(a, extreme, start, none); });
  for (const double value : result.eigenvalues)
    if (below ? !(value >= sigma) : !(value <= sigma)) return std::nullopt;
  order_by(result, options.target);
  return result;
}

}  // namespace

namespace {

// What a shift-invert solve whose LU cannot be held may change: the
// "matrix_free" format, which factorises nothing and solves each product
// by GMRES, where its vectors (the restart's basis and work beside the run
// in complex arithmetic) fit in what is left; a sector in any case.
std::string lu_remedy(const LinearOperator& a, const EigshOptions& options) {
  const std::uint64_t n = a.shape().cols;
  const std::uint64_t gmres_vectors = std::min<std::uint64_t>(n, kGmresRestartLength) + 4;
  const unsigned __int128 gmres =
      beside_plus(krylov_bytes(0, gmres_vectors, n, sizeof(Complex)),
                  first_krylov_run_bytes(options, n, sizeof(Complex)).total());
  std::string text;
  std::uint64_t available = 0;
  if (holdable_measured(saturated_bytes(gmres), available)) {
    text = "the \"matrix_free\" format factorises nothing: each product with (A - shift I)^-1 is then a GMRES "
           "solve, whose " +
           std::to_string(gmres_vectors) + " vectors and the Krylov run in complex arithmetic hold " +
           krylov_bytes_text(gmres) + " bytes, within the " + std::to_string(available) +
           " bytes left once the LU's work is given back (slower, and less sure to converge at a shift inside "
           "the spectrum); or ";
  }
  return text + "a particle or symmetry sector of the basis, whose states are fewer, makes the LU smaller";
}

// `prepare` with lu_remedy appended to the refusal of an LU that cannot be
// held.
template <typename Prepare>
PreparedShift with_lu_remedy(const LinearOperator& a, const EigshOptions& options, Prepare&& prepare) {
  try {
    return prepare();
  } catch (const TalvoError& error) {
    if (error.kind() != ErrorKind::UnsupportedBackend || !error.text().starts_with(kLuTooLarge)) throw;
    throw error.with_remedy(lu_remedy(a, options));
  }
}

// The k pairs nearest the requested shift from solves at `moved`, the shift
// the factorisation was made at, and at its mirror image across the
// requested shift: each solve asks for the pairs nearest its shift, k of
// them, then 1, 2, 3, 4, 6, 9, ... more, until no level it left unsolved can
// lie nearer the requested shift than the k-th of them (settled_nearest).
// A level more is cheap where it lies in the cluster around the shift, dear
// where it is the edge of a dense band far off; the mirror settles at once
// what lies on its side (a shift on the lowest level of a cluster moved up
// needs every level of the cluster and the next beyond it, moved down only
// the levels asked for). Each solve has the whole budget; the counts are
// those of every solve.
Eigensystem nearest_requested(const LinearOperator& a, const EigshOptions& options,
                              std::optional<std::span<const Complex>> start, ShiftFactorization& factorization,
                              double moved, bool gmres) {
  const std::uint64_t n = a.shape().cols;
  const std::uint64_t k = options.eigenpairs;
  const double requested = std::get<eigsh_target::Shift>(options.target).sigma;
  const double mirror = requested - (moved - requested);
  ShiftFactorization mirrored;
  bool mirror_unavailable = false;
  EigshOptions working = options;
  Eigensystem spent;
  const auto add_counts = [&](Eigensystem& result) {
    result.iterations = saturating_add(result.iterations, spent.iterations);
    result.gram_schmidt_passes = saturating_add(result.gram_schmidt_passes, spent.gram_schmidt_passes);
    result.second_passes = saturating_add(result.second_passes, spent.second_passes);
  };
  for (std::uint64_t extra = 0;; extra = saturating_add(extra, std::max<std::uint64_t>(extra / 2, 1))) {
    const std::uint64_t asked = std::min(saturating_add(k, extra), n - 1);
    working.eigenpairs = asked;
    if (options.krylov_dimension) {
      // The room beside the pairs stays what the caller gave.
      working.krylov_dimension = std::min(n, saturating_add(*options.krylov_dimension, asked - k));
      working.max_iterations = std::max(options.max_iterations, *working.krylov_dimension);
    }
    for (const bool side : {false, true}) {
      if (side && mirror_unavailable) continue;
      const double at = side ? mirror : moved;
      ShiftFactorization& factors = side ? mirrored : factorization;
      // The thick-restart route takes the factorisation over.
      if (!gmres && !factors.holds()) {
        try {
          factors.provide(factorize_shift(a, at));
        } catch (const TalvoError& error) {
          // A singular mirror, or one whose LU does not fit beside the
          // first, leaves the first shift alone.
          const bool skip = error.kind() == ErrorKind::NotConverged ||
                            (error.kind() == ErrorKind::UnsupportedBackend && error.text().starts_with(kLuTooLarge));
          if (!side || !skip) throw;
          mirror_unavailable = true;
          continue;
        }
      }
      working.target = eigsh_target::Shift{at};
      Eigensystem result =
          naming_budget(a, options, gmres, [&] { return krylov_routes(a, working, start, factors); });
      add_counts(result);
      const std::vector<std::size_t> chosen =
          settled_nearest(result.eigenvalues, result.residuals, requested, at, static_cast<std::size_t>(k));
      if (chosen.empty()) {
        // Only its counts are kept.
        spent.iterations = result.iterations;
        spent.gram_schmidt_passes = result.gram_schmidt_passes;
        spent.second_passes = result.second_passes;
        continue;
      }
      Eigensystem answer;
      answer.iterations = result.iterations;
      answer.gram_schmidt_passes = result.gram_schmidt_passes;
      answer.second_passes = result.second_passes;
      for (const std::size_t i : chosen) {
        answer.eigenvalues.push_back(result.eigenvalues[i]);
        answer.residuals.push_back(result.residuals[i]);
        if (i < result.eigenvectors.size()) answer.eigenvectors.push_back(std::move(result.eigenvectors[i]));
      }
      return answer;
    }
    if (asked == n - 1) {
      // Every level but one was solved and still does not settle it: the
      // whole spectrum does, where the dense fallback holds it.
      if (n > kDenseFallbackDimension)
        throw TalvoError::not_converged(spent.iterations, std::numeric_limits<double>::infinity());
      Eigensystem whole = dense_eigsh(a, options);
      add_counts(whole);
      return whole;
    }
  }
}

}  // namespace

Eigensystem expanding_lanczos_eigsh(const LinearOperator& a, const EigshOptions& options,
                                    std::optional<std::span<const Complex>> start) {
  ShiftFactorization factorization;
  const auto* shift = std::get_if<eigsh_target::Shift>(&options.target);
  if (shift == nullptr)
    return naming_budget(a, options, false, [&] { return krylov_routes(a, options, start, factorization); });
  if (std::optional<Eigensystem> far = far_shift_eigsh(a, options, start)) return std::move(*far);
  // One factorisation of (A - sigma I) serves every run, at a shift moved
  // off an eigenvalue where the requested one is singular; without one the
  // runs solve with it by GMRES.
  PreparedShift prepared = with_lu_remedy(a, options, [&] { return prepare_shift(a, shift->sigma, options.seed); });
  const bool gmres = prepared.solver == nullptr;
  factorization.provide(std::move(prepared.solver));
  if (!prepared.moved)
    return naming_budget(a, options, gmres, [&] { return krylov_routes(a, options, start, factorization); });
  return nearest_requested(a, options, start, factorization, prepared.sigma, gmres);
}

}  // namespace talvo::solve
