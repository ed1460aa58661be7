/*
 * Finds k eigenpairs of a Hermitian operator by restarted Krylov cycles, in real or complex
 * arithmetic. A cycle seeds a basis from kept Ritz pairs, a caller's vector or a seeded draw,
 * grows it by applying the operator, solves the small projected problem and measures the resulting
 * Ritz pairs against the operator itself. Converged pairs move to a locked block that later
 * vectors are orthogonalised against; the others seed the next cycle. Column j of the projections,
 * image j and basis vector j belong together, so the order in which they are appended matters. A
 * solve that ends with fewer than k locked pairs throws instead of returning a partial result.
 */
#include "solve/reference/reference_krylov_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "backend/projected_eigen.hpp"
#include "core/thresholds.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"
#include "solve/eigenpair_selection.hpp"
#include "solve/krylov_block.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/ritz_order.hpp"
#include "solve/shift_invert.hpp"

namespace talvo::solve::reference {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Multiplied by the restart count and added to the seed, so a redraw in a later cycle starts from
// a different vector while the run stays reproducible. The first cycle uses the seed unchanged.
constexpr std::uint64_t kSeedStride = 2654435769ULL;

// Divides entry by entry instead of multiplying by 1/by, which can round differently and would
// show in a bit for bit comparison. Callers check first that the divisor is finite and above a
// threshold.
template <typename Scalar>
void divide(std::span<Scalar> v, double by) {
  for (Scalar& x : v) x /= by;
}

struct Candidate {
  std::size_t slot = 0;  // position of its vectors in the cycle's scratch
  // The Rayleigh quotient with the operator itself, also in shift mode, where the projected values
  // belong to the shifted inverse. The residual refers to the same operator and value.
  double value = 0.0;
  double residual = 0.0;
  bool low_end = false;  // BothEnds: chosen from the low end
};

// BothEnds selection of `count` Ritz values that keeps each end within what
// it still needs: floor(k/2) pairs from the low end, the rest from the high
// end, less those already locked at each end. Positions come back in
// ascending order of value, each tagged with its end.
std::vector<std::pair<std::size_t, bool>> select_both_ends(std::span<const double> theta, std::size_t count,
                                                           std::uint64_t need_low, std::uint64_t need_high) {
  std::vector<std::size_t> ascending(theta.size());
  std::iota(ascending.begin(), ascending.end(), std::size_t{0});
  std::stable_sort(ascending.begin(), ascending.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(theta[x]) < total_order_key(theta[y]);
  });
  // The low end first gets at most half, then the high end fills up, and a short high end hands
  // its places back. With k = 5 and two high pairs locked, count is 3 and the needs are 2 and 1:
  // low = 1, high = 1, and since 2 < 3 low becomes 2. The sum stays within count, so the two ends
  // cannot pick the same position.
  std::size_t low = static_cast<std::size_t>(std::min<std::uint64_t>(need_low, count / 2));
  const std::size_t high = static_cast<std::size_t>(std::min<std::uint64_t>(need_high, count - low));
  if (low + high < count) low = static_cast<std::size_t>(std::min<std::uint64_t>(need_low, count - high));
  std::vector<std::pair<std::size_t, bool>> chosen;
  chosen.reserve(low + high);
  for (std::size_t i = 0; i < low; ++i) chosen.emplace_back(ascending[i], true);
  for (std::size_t i = 0; i < high; ++i) chosen.emplace_back(ascending[theta.size() - 1 - i], false);
  // The high end was appended from the largest value down, so the joined list needs sorting again:
  // of six values, positions 0, 1, 5, 4, 3 become 0, 1, 3, 4, 5.
  std::stable_sort(chosen.begin(), chosen.end(), [&](const auto& x, const auto& y) {
    return total_order_key(theta[x.first]) < total_order_key(theta[y.first]);
  });
  return chosen;
}

template <typename Scalar>
Eigensystem thick_restart(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start,
                          std::unique_ptr<ShiftedLinearSolver> factorization) {
  constexpr bool kReal = std::is_same_v<Scalar, double>;
  const std::uint64_t n64 = a.shape().cols;
  const auto n = static_cast<std::size_t>(n64);
  const std::uint64_t k = options.eigenpairs;
  const std::uint64_t m64 = thick_restart_dimension(options, n64);
  // Together with k >= 1 this gives m >= 2, so half is at least 1 and a cycle can carry a pair
  // over.
  if (m64 <= k) {
    throw TalvoError::invalid_options("the effective Krylov dimension must exceed eigenpairs");
  }
  if (start && start->size() != n) {
    throw TalvoError::dimension_mismatch("eigsh initial vector does not match the operator");
  }
  const auto m = static_cast<std::size_t>(m64);
  const std::size_t half = m / 2;
  const bool shift = std::holds_alternative<eigsh_target::Shift>(options.target);
  const bool both_ends = std::holds_alternative<eigsh_target::BothEnds>(options.target);
  // The projected values in shift mode are of the form 1/(lambda - sigma), so the levels nearest
  // the shift are the largest in magnitude: with sigma = 2, 2.1 gives 10 and 3 gives 1. The final
  // ranking works on lambda and uses the caller's target again.
  const EigshTarget selection = shift ? EigshTarget(eigsh_target::LargestMagnitude{}) : options.target;

  KrylovBlock<Scalar> locked(n, static_cast<std::size_t>(k));
  std::vector<double> locked_values;
  std::vector<double> locked_residuals;
  std::uint64_t locked_low = 0;
  std::uint64_t locked_high = 0;
  std::uint64_t iterations = 0;
  std::uint64_t passes = 0;
  std::uint64_t second_passes = 0;
  std::uint64_t restarts = 0;
  // Reported by a failure that comes before any Ritz pair has been measured.
  double last_max_residual = kInfinity;
  const auto count_passes = [&](const Orthonormalized<Scalar>& c) {
    passes += c.passes;
    second_passes += c.second_passes;
  };

  KrylovBlock<Scalar> basis(n, m);
  KrylovBlock<Scalar> images(n, m);
  std::vector<std::vector<Scalar>> columns;
  std::vector<Scalar> work(n);
  // Takes the result of orthonormalising `work` (which the kernels take and
  // hand back): counts its passes and appends its vector while the basis has
  // room. `work` gets its storage back, or new storage after a dependent
  // candidate, so it always holds n entries.
  const auto append_orthonormalized = [&](auto&& result) {
    count_passes(result);
    if (result.vector) {
      // The append has to come before the move below, which empties the vector. With a full basis
      // the vector is dropped, but its storage still returns to `work`.
      if (basis.size() < m) basis.push_back(*result.vector);
      work = std::move(*result.vector);
    } else {
      work.assign(n, Scalar{});
    }
  };
  // Orthonormalises `work` against the locked vectors and the basis, keeps
  // the first `rows` projections as the next column, and appends.
  const auto append_with_column = [&](std::size_t rows) {
    auto result = orthonormalized_with_projection(locked, basis, std::move(work));
    // Coupling projects onto more basis vectors than the column needs. Only the part down to the
    // diagonal is kept, as the rest of the matrix follows from symmetry.
    result.projections.resize(rows);
    columns.push_back(std::move(result.projections));
    append_orthonormalized(result);
  };
  // The Ritz vectors and their images of the last cycle, back to back; the
  // pairs kept for the next cycle stay there and are named by their slots.
  std::vector<Scalar> ritz_vectors;
  std::vector<Scalar> ritz_images;
  std::vector<std::size_t> retained;
  std::vector<Scalar> ritz_applied(n);
  // The caller's start vector opens the first cycle.
  bool start_pending = start.has_value();

  // Every cycle applies the operator at least once (bounded by
  // max_iterations) or locks a pair (bounded by k), or the solve ends.
  while (options.max_iterations > 0 && locked.size() < k) {
    const std::uint64_t iterations_before = iterations;
    const std::size_t locked_before = locked.size();
    basis.clear();
    images.clear();
    columns.clear();

    if (start_pending) {
      start_pending = false;
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (kReal) {
          work[i] = (*start)[i].real();
        } else {
          work[i] = (*start)[i];
        }
      }
      append_orthonormalized(orthonormalized(locked, basis, std::move(work)));
    }
    // A restart: the kept Ritz pairs, normalised again.
    for (const std::size_t slot : retained) {
      // Each kept image can add one new direction, so kept pairs may fill only half the basis:
      // with m = 20, 10 kept vectors and up to 10 from their images still fit.
      if (basis.size() >= half) break;
      const std::span<Scalar> y(ritz_vectors.data() + slot * n, n);
      const std::span<Scalar> z(ritz_images.data() + slot * n, n);
      const double nu = norm_of(y);
      if (nu <= kBreakdown || !std::isfinite(nu)) continue;
      // Vector and image are scaled by the same factor, so by linearity z remains the image of y
      // and needs no new operator application.
      divide(y, nu);
      divide(z, nu);
      basis.push_back(y);
      images.push_back(z);
    }
    retained.clear();

    if (basis.empty()) {
      // Reached when neither the start vector nor a retained pair gave a basis vector. If the draw
      // is also dependent on the locked vectors, the loop ends and the check after it decides the
      // outcome.
      const std::vector<Complex> drawn = deterministic_start(n64, restarts * kSeedStride + options.seed);
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (kReal) {
          work[i] = drawn[i].real();
        } else {
          work[i] = drawn[i];
        }
      }
      append_orthonormalized(orthonormalized(locked, basis, std::move(work)));
      if (basis.empty()) break;
    }

    // Couple the kept vectors to the space their images open.
    const std::size_t kept = images.size();
    for (std::size_t j = 0; j < kept; ++j) {
      // Orthonormalising consumes `work`, while the image itself must survive to form the Ritz
      // images later.
      std::copy(images[j].begin(), images[j].end(), work.begin());
      append_with_column(j + 1);
    }

    // Expansion.
    for (std::size_t pos = images.size();
         pos < basis.size() && iterations < options.max_iterations && images.size() < m; ++pos) {
      // The position runs in step with the image count, so the vectors without an image are taken
      // in order, including those that coupling added. A dependent candidate appends nothing, and
      // the loop stops once it has caught up with the basis.
      krylov_apply(a, options, factorization.get(), basis[pos], work);
      ++iterations;
      // Must be stored before the next call, which overwrites `work` with the orthonormalised
      // vector.
      images.push_back(work);
      append_with_column(pos + 1);
    }

    const std::size_t c = images.size();
    // Vectors still without an image, left over when the iteration budget runs out, have no column
    // in the projected matrix and are dropped.
    basis.truncate(c);
    if (c == 0) throw TalvoError::not_converged(iterations, last_max_residual);

    // The projected matrix, column-major, whole.
    std::vector<Scalar> t(c * c);
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        // Column j holds entries 0 to j, so each entry above the diagonal is also written,
        // conjugated, to its mirror place: columns[2][0] goes to t[2c] and t[2].
        t[j * c + i] = columns[j][i];
        t[i * c + j] = block_kernels::conjugate(columns[j][i]);
      }
      t[j * c + j] = block_kernels::conjugate(columns[j][j]);
    }
    std::optional<backend::ProjectedEigensystem<Scalar>> decomposition;
    if constexpr (kReal) {
      decomposition = backend::symmetric_projection_eigenpairs(t, c);
    } else {
      decomposition = backend::hermitian_projection_eigenpairs(t, c);
    }
    if (!decomposition) throw TalvoError::not_converged(iterations, last_max_residual);

    const std::uint64_t remaining = k - locked.size();
    const std::size_t wanted =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(remaining, half)));
    const std::size_t count = std::min(wanted, c);
    std::vector<std::pair<std::size_t, bool>> chosen;
    if (both_ends) {
      // The selection never exceeds either need, so the locked counts stay within k/2 and k - k/2
      // and these unsigned differences cannot wrap.
      chosen = select_both_ends(decomposition->values, count, k / 2 - locked_low, (k - k / 2) - locked_high);
    } else {
      for (std::size_t l : select_indices(decomposition->values, selection, count)) {
        chosen.emplace_back(l, false);
      }
    }

    // Overwriting is possible here because the pairs kept from the last cycle were already copied
    // into the basis and images.
    ritz_vectors.resize(chosen.size() * n);
    ritz_images.resize(chosen.size() * n);
    std::vector<Candidate> candidates;
    candidates.reserve(chosen.size());
    for (std::size_t slot = 0; slot < chosen.size(); ++slot) {
      const Scalar* s = decomposition->vectors.data() + chosen[slot].first * c;
      const std::span<Scalar> y(ritz_vectors.data() + slot * n, n);
      const std::span<Scalar> z(ritz_images.data() + slot * n, n);
      // The same coefficients combine basis and images, which gives the image of the Ritz vector
      // without applying the operator.
      block_kernels::combine(basis.data(), c, n, s, y.data());
      block_kernels::combine(images.data(), c, n, s, z.data());
      const double nu = norm_of(y);
      if (nu <= kZeroTolerance || !std::isfinite(nu)) throw TalvoError::not_converged(iterations, nu);
      divide(y, nu);
      divide(z, nu);
      std::span<const Scalar> ay = z;
      if (shift) {
        // In shift mode z is the image under the shifted inverse, so the residual needs a fresh
        // application of the operator. It is not counted in `iterations`.
        apply_operator(a, y, ritz_applied);
        ay = ritz_applied;
      }
      const double lambda = inner_real_part(y, ay);
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += block_kernels::squared(ay[i] - lambda * y[i]);
      candidates.push_back({slot, lambda, std::sqrt(sum), chosen[slot].second});
    }

    std::vector<double> values;
    for (const Candidate& cand : candidates) values.push_back(cand.value);
    const std::vector<std::size_t> order = ritz_order(values, options.target);

    last_max_residual = 0.0;
    for (const Candidate& cand : candidates) {
      if (cand.residual > last_max_residual) last_max_residual = cand.residual;
    }

    for (std::size_t position : order) {
      const Candidate& cand = candidates[position];
      const std::span<Scalar> y(ritz_vectors.data() + cand.slot * n, n);
      if (ritz_converged(cand.value, cand.residual, options.tolerance)) {
        // Works on a copy and orthogonalises against the locked vectors alone. A candidate that
        // depends on them is neither locked nor retained, so the same direction is not counted
        // twice.
        const Orthonormalized<Scalar> locking =
            orthonormalized(locked, {}, std::vector<Scalar>(y.begin(), y.end()));
        count_passes(locking);
        if (!locking.vector) continue;
        locked.push_back(*locking.vector);
        locked_values.push_back(cand.value);
        locked_residuals.push_back(cand.residual);
        (cand.low_end ? locked_low : locked_high) += 1;
      } else {
        // Kept in rank order, so the best unconverged pairs enter the next basis first.
        retained.push_back(cand.slot);
      }
    }

    ++restarts;
    if (iterations == iterations_before && locked.size() == locked_before) {
      // Nothing new can come from the same vectors.
      throw TalvoError::not_converged(iterations, last_max_residual);
    }
    // Checked after locking, so pairs that converge in the last permitted cycle still count
    // towards k.
    if (iterations >= options.max_iterations) break;
  }

  if (locked.size() < k) throw TalvoError::not_converged(iterations, last_max_residual);

  Eigensystem result;
  // Pairs were locked in order of convergence across cycles, so the whole set is ranked once more,
  // with values, residuals and vectors read through the same position.
  for (std::size_t position : ritz_order(locked_values, options.target)) {
    result.eigenvalues.push_back(locked_values[position]);
    result.residuals.push_back(locked_residuals[position]);
    const std::span<const Scalar> v = locked[position];
    result.eigenvectors.emplace_back(v.begin(), v.end());
  }
  result.iterations = iterations;
  result.gram_schmidt_passes = passes;
  result.second_passes = second_passes;
  result.converged = true;
  return result;
}

}  // namespace

// `real` selects the arithmetic for the whole solve. The real path reads only the real parts of
// the start vector, so the caller must set it only for a real operator.
Eigensystem thick_restarted_eigsh(const LinearOperator& a, const EigshOptions& options, bool real,
                                  std::optional<std::span<const Complex>> start,
                                  std::unique_ptr<ShiftedLinearSolver> factorization) {
  return real ? thick_restart<double>(a, options, start, std::move(factorization))
              : thick_restart<Complex>(a, options, start, std::move(factorization));
}

}  // namespace talvo::solve::reference
