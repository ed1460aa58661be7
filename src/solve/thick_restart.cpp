#include "solve/thick_restart.hpp"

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

namespace talvo::solve {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kSeedStride = 2654435769ULL;

struct Candidate {
  std::size_t slot = 0;  // position of its vectors in the cycle's scratch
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
  std::size_t low = static_cast<std::size_t>(std::min<std::uint64_t>(need_low, count / 2));
  const std::size_t high = static_cast<std::size_t>(std::min<std::uint64_t>(need_high, count - low));
  if (low + high < count) low = static_cast<std::size_t>(std::min<std::uint64_t>(need_low, count - high));
  std::vector<std::pair<std::size_t, bool>> chosen;
  chosen.reserve(low + high);
  for (std::size_t i = 0; i < low; ++i) chosen.emplace_back(ascending[i], true);
  for (std::size_t i = 0; i < high; ++i) chosen.emplace_back(ascending[theta.size() - 1 - i], false);
  std::stable_sort(chosen.begin(), chosen.end(), [&](const auto& x, const auto& y) {
    return total_order_key(theta[x.first]) < total_order_key(theta[y.first]);
  });
  return chosen;
}

// The vectors of a cycle's basis and their images under the Krylov
// operator, in `slots` pairs of storage: slot s holds a basis vector and its
// image (or the Ritz vector and image formed from them). A basis vector's
// position in the cycle names its slot through an index list, so Ritz pairs
// kept for the next cycle are reused where they were formed, never moved.
template <typename Scalar>
class SlotPool {
 public:
  SlotPool(std::size_t n, std::size_t slots) : vectors_(n, slots), images_(n, slots), used_(slots, false) {
    basis_.reserve(slots);
    basis_views_.reserve(slots);
    image_pointers_.reserve(slots);
  }

  std::size_t basis_size() const noexcept { return basis_.size(); }
  std::size_t image_count() const noexcept { return image_pointers_.size(); }
  VectorList<Scalar> basis() const noexcept { return VectorList<Scalar>(basis_views_); }
  const Scalar* const* basis_pointers() const noexcept { return basis_pointers_.data(); }
  const Scalar* const* image_pointers() const noexcept { return image_pointers_.data(); }
  std::span<Scalar> basis_vector(std::size_t position) noexcept { return vectors_.slot(basis_[position]); }
  std::span<Scalar> image(std::size_t position) noexcept { return images_.slot(basis_[position]); }
  std::span<Scalar> vector_of(std::size_t slot) noexcept { return vectors_.slot(slot); }
  std::span<Scalar> image_of(std::size_t slot) noexcept { return images_.slot(slot); }

  // Forgets the cycle's basis; every slot is free again.
  void clear() noexcept {
    for (const std::size_t slot : basis_) used_[slot] = false;
    basis_.clear();
    basis_views_.clear();
    basis_pointers_.clear();
    image_pointers_.clear();
  }
  // The lowest free slot not in `taken`.
  std::size_t free_slot(std::span<const std::size_t> taken = {}) const noexcept {
    for (std::size_t s = 0;; ++s) {
      if (!used_[s] && std::find(taken.begin(), taken.end(), s) == taken.end()) return s;
    }
  }
  // Appends the vector in `slot` to the basis.
  void append(std::size_t slot) {
    used_[slot] = true;
    basis_.push_back(slot);
    const std::span<const Scalar> v = vectors_.slot(slot);
    basis_views_.push_back(v);
    basis_pointers_.push_back(v.data());
  }
  // Counts the image of the next basis vector as written.
  void count_image() { image_pointers_.push_back(images_.slot(basis_[image_pointers_.size()]).data()); }
  // Keeps the first `count` basis vectors.
  void truncate(std::size_t count) {
    while (basis_.size() > count) {
      used_[basis_.back()] = false;
      basis_.pop_back();
      basis_views_.pop_back();
      basis_pointers_.pop_back();
    }
  }

 private:
  KrylovBlock<Scalar> vectors_;
  KrylovBlock<Scalar> images_;
  std::vector<bool> used_;
  std::vector<std::size_t> basis_;
  std::vector<std::span<const Scalar>> basis_views_;
  std::vector<const Scalar*> basis_pointers_;
  std::vector<const Scalar*> image_pointers_;
};

template <typename Scalar>
Eigensystem thick_restart(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start,
                          std::unique_ptr<ShiftedLinearSolver> factorization) {
  constexpr bool kReal = std::is_same_v<Scalar, double>;
  const std::uint64_t n64 = a.shape().cols;
  const auto n = static_cast<std::size_t>(n64);
  const std::uint64_t k = options.eigenpairs;
  const std::uint64_t m64 = thick_restart_dimension(options, n64);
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
  double last_max_residual = kInfinity;
  const auto count_passes = [&](const OrthonormalizedInPlace& c) {
    passes += c.passes;
    second_passes += c.second_passes;
  };

  // A cycle holds at most m basis vectors, and at most min(k, m/2) Ritz
  // pairs are formed beside them; all buffers are kept for the whole run.
  const std::size_t ritz_room = static_cast<std::size_t>(std::min<std::uint64_t>(k, half));
  SlotPool<Scalar> pool(n, m + ritz_room);
  // Where a candidate goes that the full basis has no room for.
  std::vector<Scalar> spare(n);
  // Column j of the projection: the first-pass coefficients of the j-th
  // image against the basis (the first j + 1 are used).
  std::vector<Scalar> columns(m * m);
  std::size_t column_count = 0;
  // Orthonormalises the candidate in the next free slot (or in `spare` when
  // the basis is full) against the locked vectors and the basis, and appends
  // it when it is independent. With `source`, the candidate is a copy of it,
  // taken within the first sweep; with `column`, the first-pass coefficients
  // go there.
  const auto append_candidate = [&](std::span<Scalar> candidate, std::size_t slot, const Scalar* source,
                                    Scalar* column) {
    const OrthonormalizedInPlace result =
        orthonormalize_in_place(VectorList<Scalar>(locked), pool.basis(), source, candidate, column);
    count_passes(result);
    if (result.independent && pool.basis_size() < m) pool.append(slot);
  };
  const auto candidate_slot = [&]() {
    return pool.basis_size() < m ? pool.free_slot() : std::numeric_limits<std::size_t>::max();
  };
  const auto candidate_storage = [&](std::size_t slot) {
    return slot == std::numeric_limits<std::size_t>::max() ? std::span<Scalar>(spare) : pool.vector_of(slot);
  };
  // Orthonormalises the image at `position` into the basis and keeps its
  // coefficients as the next column.
  const auto append_with_column = [&](std::size_t position) {
    const std::size_t slot = candidate_slot();
    append_candidate(candidate_storage(slot), slot, pool.image(position).data(),
                     columns.data() + column_count * m);
    ++column_count;
  };

  // The Ritz pairs of the last cycle that are kept, by slot, with the norms
  // of their vectors.
  std::vector<std::size_t> retained;
  std::vector<double> retained_norms;
  std::vector<std::size_t> ritz_slots;
  std::vector<double> ritz_norms;
  std::vector<Scalar> ritz_applied(shift ? n : 0);
  std::vector<Scalar> t;
  std::vector<std::pair<std::size_t, bool>> chosen;
  std::vector<Candidate> candidates;
  std::vector<double> values;
  // The caller's start vector opens the first cycle.
  bool start_pending = start.has_value();

  // Every cycle applies the operator at least once (bounded by
  // max_iterations) or locks a pair (bounded by k), or the solve ends.
  while (options.max_iterations > 0 && locked.size() < k) {
    const std::uint64_t iterations_before = iterations;
    const std::size_t locked_before = locked.size();
    pool.clear();
    column_count = 0;

    if (start_pending) {
      start_pending = false;
      const std::size_t slot = pool.free_slot();
      const std::span<Scalar> v = pool.vector_of(slot);
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (kReal) {
          v[i] = (*start)[i].real();
        } else {
          v[i] = (*start)[i];
        }
      }
      append_candidate(v, slot, nullptr, nullptr);
    }
    // A restart: the kept Ritz pairs, normalised again where they are.
    for (std::size_t r = 0; r < retained.size(); ++r) {
      if (pool.basis_size() >= half) break;
      const std::size_t slot = retained[r];
      const double nu = retained_norms[r];
      if (nu <= kBreakdown || !std::isfinite(nu)) continue;
      const std::span<Scalar> y = pool.vector_of(slot);
      const std::span<Scalar> z = pool.image_of(slot);
      for (std::size_t i = 0; i < n; ++i) {
        y[i] /= nu;
        z[i] /= nu;
      }
      pool.append(slot);
      pool.count_image();
    }
    retained.clear();
    retained_norms.clear();

    if (pool.basis_size() == 0) {
      const std::size_t slot = pool.free_slot();
      const std::span<Scalar> v = pool.vector_of(slot);
      deterministic_start_into(v, restarts * kSeedStride + options.seed);
      append_candidate(v, slot, nullptr, nullptr);
      if (pool.basis_size() == 0) break;
    }

    // Couple the kept vectors to the space their images open.
    const std::size_t kept = pool.image_count();
    for (std::size_t j = 0; j < kept; ++j) append_with_column(j);

    // Expansion.
    for (std::size_t pos = pool.image_count();
         pos < pool.basis_size() && iterations < options.max_iterations && pool.image_count() < m; ++pos) {
      krylov_apply(a, options, factorization.get(), pool.basis_vector(pos), pool.image(pos));
      ++iterations;
      pool.count_image();
      append_with_column(pos);
    }

    const std::size_t c = pool.image_count();
    pool.truncate(c);
    if (c == 0) throw TalvoError::not_converged(iterations, last_max_residual);

    // The projected matrix, column-major, whole.
    t.assign(c * c, Scalar{});
    for (std::size_t j = 0; j < c; ++j) {
      const Scalar* column = columns.data() + j * m;
      for (std::size_t i = 0; i < j; ++i) {
        t[j * c + i] = column[i];
        t[i * c + j] = block_kernels::conjugate(column[i]);
      }
      t[j * c + j] = block_kernels::conjugate(column[j]);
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
    chosen.clear();
    if (both_ends) {
      chosen = select_both_ends(decomposition->values, count, k / 2 - locked_low, (k - k / 2) - locked_high);
    } else {
      for (std::size_t l : select_indices(decomposition->values, selection, count)) {
        chosen.emplace_back(l, false);
      }
    }

    // The Ritz pairs go to slots the basis does not hold.
    ritz_slots.clear();
    for (std::size_t slot = 0; slot < chosen.size(); ++slot) ritz_slots.push_back(pool.free_slot(ritz_slots));
    candidates.clear();
    ritz_norms.clear();
    for (std::size_t slot = 0; slot < chosen.size(); ++slot) {
      const Scalar* s = decomposition->vectors.data() + chosen[slot].first * c;
      const std::span<Scalar> y = pool.vector_of(ritz_slots[slot]);
      const std::span<Scalar> z = pool.image_of(ritz_slots[slot]);
      block_kernels::combine_vectors(pool.basis_pointers(), c, n, s, y.data());
      block_kernels::combine_vectors(pool.image_pointers(), c, n, s, z.data());
      const double nu = norm_of(y);
      if (nu <= kZeroTolerance || !std::isfinite(nu)) throw TalvoError::not_converged(iterations, nu);
      const ScaledPair scaled = scale_pair_and_inner(y, z, nu);
      double lambda = scaled.inner;
      std::span<const Scalar> ay = z;
      if (shift) {
        apply_operator(a, y, ritz_applied);
        ay = ritz_applied;
        lambda = inner_real_part(y, ay);
      }
      candidates.push_back({slot, lambda, residual_norm(y, ay, lambda), chosen[slot].second});
      ritz_norms.push_back(scaled.norm);
    }

    values.clear();
    for (const Candidate& cand : candidates) values.push_back(cand.value);
    const std::vector<std::size_t> order = ritz_order(values, options.target);

    last_max_residual = 0.0;
    for (const Candidate& cand : candidates) {
      if (cand.residual > last_max_residual) last_max_residual = cand.residual;
    }

    for (std::size_t position : order) {
      const Candidate& cand = candidates[position];
      const std::span<Scalar> y = pool.vector_of(ritz_slots[cand.slot]);
      if (ritz_converged(cand.value, cand.residual, options.tolerance)) {
        if (locked.size() >= locked.capacity()) continue;
        const std::span<Scalar> target = locked.slot(locked.size());
        const OrthonormalizedInPlace locking =
            orthonormalize_in_place(VectorList<Scalar>(locked), VectorList<Scalar>{}, y.data(), target, nullptr);
        count_passes(locking);
        if (!locking.independent) continue;
        locked.extend();
        locked_values.push_back(cand.value);
        locked_residuals.push_back(cand.residual);
        (cand.low_end ? locked_low : locked_high) += 1;
      } else {
        retained.push_back(ritz_slots[cand.slot]);
        retained_norms.push_back(ritz_norms[cand.slot]);
      }
    }

    ++restarts;
    if (iterations == iterations_before && locked.size() == locked_before) {
      // Nothing new can come from the same vectors.
      throw TalvoError::not_converged(iterations, last_max_residual);
    }
    if (iterations >= options.max_iterations) break;
  }

  if (locked.size() < k) throw TalvoError::not_converged(iterations, last_max_residual);

  Eigensystem result;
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

std::uint64_t thick_restart_dimension(const EigshOptions& options, std::uint64_t n) noexcept {
  if (options.krylov_dimension) return std::min(*options.krylov_dimension, n);
  std::uint64_t four_k = 0;
  std::uint64_t m = 0;
  if (__builtin_mul_overflow(options.eigenpairs, std::uint64_t{4}, &four_k) ||
      __builtin_add_overflow(four_k, std::uint64_t{24}, &m)) {
    m = std::numeric_limits<std::uint64_t>::max();
  }
  return std::min(std::max<std::uint64_t>(m, 32), n);
}

Eigensystem thick_restarted_eigsh_real(const LinearOperator& a, const EigshOptions& options,
                                       std::optional<std::span<const Complex>> start,
                                       std::unique_ptr<ShiftedLinearSolver> factorization) {
  return thick_restart<double>(a, options, start, std::move(factorization));
}

Eigensystem thick_restarted_eigsh_complex(const LinearOperator& a, const EigshOptions& options,
                                          std::optional<std::span<const Complex>> start,
                                          std::unique_ptr<ShiftedLinearSolver> factorization) {
  return thick_restart<Complex>(a, options, start, std::move(factorization));
}

}  // namespace talvo::solve
