#include "solve/thick_restart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "backend/projected_eigen.hpp"
#include "core/number_format.hpp"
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
// Restart dimensions up to which a check cycle is as long as a search cycle,
// and the fewest applications a check makes.
constexpr std::uint64_t kFullCheck = 20;
// SmallestMagnitude checks make this many times more.
constexpr std::uint64_t kInteriorCheckFactor = 5;
// Relative to the largest image norm: what the images of kept Ritz vectors
// after the first may leave and still count as dependent in a search cycle.
constexpr double kKeptRemainder = 1e-6;
// How far (in residuals) a check's best Ritz value must stay from the worst
// answered eigenvalue to settle the check. A copy of a degenerate level that
// the search has not reached yet (any start vector may lack components on
// it) can hide behind a level just below it, and for largest magnitudes
// behind one converged at the other end; a Ritz vector that far off carries
// at most 1e-4 of its weight beyond the answer.
constexpr double kWaryReach = 100.0;
// A pair whose residual, measured on its combined image, lies within this
// factor of the criterion gets its image from the operator itself: images
// combined over many restarts carry rounding that can hold a residual just
// above the criterion for good.
constexpr double kRefreshWindow = 1e4;

struct Candidate {
  std::size_t slot = 0;  // position of its vectors in the cycle's scratch
  double value = 0.0;
  double residual = 0.0;
  bool low_end = true;  // BothEnds: chosen from the low end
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
  // The lowest free slot not in `taken`. The solve never asks for more
  // slots than it made room for; should it, it stops rather than write
  // past the storage.
  std::size_t free_slot(std::span<const std::size_t> taken = {}) const {
    for (std::size_t s = 0; s < used_.size(); ++s) {
      if (!used_[s] && std::find(taken.begin(), taken.end(), s) == taken.end()) return s;
    }
    throw TalvoError::internal_state("thick restart ran out of vector slots");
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

// The k pairs a solve answers among its locked ones: the first k in the
// target's order, or for BothEnds the floor(k/2) lowest and the others from
// the top. Positions in locking order.
std::vector<std::size_t> answered_positions(std::span<const double> values, const EigshTarget& target,
                                            std::size_t k) {
  std::vector<std::size_t> chosen;
  if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
    chosen = select_indices(values, target, k);
  } else {
    chosen = ritz_order(values, target);
    chosen.resize(std::min(k, chosen.size()));
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// What a check cycle must beat: the worst answered eigenvalue (for BothEnds
// the worst of each end) with the margin within which a Ritz value does not
// count as better.
struct CheckBounds {
  // Worst answered value and margin; for BothEnds the low end (absent when
  // k = 1).
  std::optional<double> worst;
  double margin = 0.0;
  // BothEnds: the worst of the high end.
  std::optional<double> worst_high;
  double margin_high = 0.0;
};

CheckBounds check_bounds(std::span<const double> values, const EigshTarget& target, std::size_t k,
                         double tolerance, double scale) {
  const auto check_margin = [&](double value) { return converged_residual(value, tolerance, scale); };
  CheckBounds bounds;
  if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
    std::vector<std::size_t> ascending = ritz_order(values, eigsh_target::SmallestAlgebraic{});
    const std::size_t low = k / 2;
    if (low > 0) {
      bounds.worst = values[ascending[low - 1]];
      bounds.margin = check_margin(*bounds.worst);
    }
    bounds.worst_high = values[ascending[values.size() - (k - low)]];
    bounds.margin_high = check_margin(*bounds.worst_high);
    return bounds;
  }
  const std::vector<std::size_t> order = ritz_order(values, target);
  bounds.worst = values[order[k - 1]];
  bounds.margin = check_margin(*bounds.worst);
  return bounds;
}

// How many Ritz values of a check cycle beat the answered ones, counted per
// end (`low` holds them for every target but BothEnds). Ritz values of the
// Krylov operator on vectors orthogonal to the locked ones lie within the
// spectrum left after deflation, so a value beyond the worst answered one
// proves that an eigenvalue there was missed; `rounding` widens the margin
// by the projection's own rounding. For SmallestMagnitude `squares` are the
// Ritz values of A^2 on the same vectors, whose lowest bounds the smallest
// remaining |lambda|^2.
struct Beaters {
  std::size_t low = 0;
  std::size_t high = 0;
};
Beaters count_beaters(std::span<const double> theta, std::span<const double> squares, const EigshTarget& target,
                      const CheckBounds& bounds, double rounding) {
  Beaters beaters;
  const double margin = bounds.margin + rounding;
  for (const double t : theta) {
    if (std::holds_alternative<eigsh_target::SmallestAlgebraic>(target)) {
      beaters.low += t < *bounds.worst - margin ? 1 : 0;
    } else if (std::holds_alternative<eigsh_target::LargestAlgebraic>(target)) {
      beaters.low += t > *bounds.worst + margin ? 1 : 0;
    } else if (std::holds_alternative<eigsh_target::LargestMagnitude>(target)) {
      beaters.low += std::fabs(t) > std::fabs(*bounds.worst) + margin ? 1 : 0;
    } else if (const auto* shift = std::get_if<eigsh_target::Shift>(&target)) {
      // t is a Ritz value of (A - sigma I)^-1: 1/|t| bounds the distance of
      // the nearest remaining eigenvalue from sigma.
      const double reach = std::fabs(*bounds.worst - shift->sigma) - bounds.margin;
      beaters.low += std::fabs(t) > 0.0 && reach > 0.0 && std::fabs(t) * reach > 1.0 + 1e-13 ? 1 : 0;
    } else if (std::holds_alternative<eigsh_target::BothEnds>(target)) {
      if (bounds.worst && t < *bounds.worst - margin) ++beaters.low;
      if (t > *bounds.worst_high + bounds.margin_high + rounding) ++beaters.high;
    }
  }
  if (std::holds_alternative<eigsh_target::SmallestMagnitude>(target)) {
    const double reach = std::fabs(*bounds.worst) - margin;
    for (const double q : squares) beaters.low += reach > 0.0 && q < reach * reach ? 1 : 0;
  }
  return beaters;
}

// Whether a check's best Ritz pair (value, residual; for BothEnds from the
// low end or not) settles the check without a missed eigenvalue: either it
// has converged itself, or the interval of `reach` times its residual
// around its value holds nothing beyond the worst answered eigenvalue. The
// residual bounds the weight of the Ritz vector on eigenvectors beyond that
// interval (by (residual / distance)^2), so a larger reach asks the check's
// space to have resolved the edge of what deflation leaves more firmly.
bool check_settled(double value, double residual, bool low_end, const EigshTarget& target,
                   const CheckBounds& bounds, double tolerance, double scale, double reach) {
  if (ritz_converged(value, residual, tolerance, scale)) return true;
  if (!(residual >= 0.0)) return false;
  const double r = reach * residual;
  if (std::holds_alternative<eigsh_target::SmallestAlgebraic>(target)) {
    return value - r >= *bounds.worst - bounds.margin;
  }
  if (std::holds_alternative<eigsh_target::LargestAlgebraic>(target)) {
    return value + r <= *bounds.worst + bounds.margin;
  }
  if (std::holds_alternative<eigsh_target::LargestMagnitude>(target)) {
    return std::fabs(value) + r <= std::fabs(*bounds.worst) + bounds.margin;
  }
  if (std::holds_alternative<eigsh_target::SmallestMagnitude>(target)) {
    return std::fabs(value) - r >= std::fabs(*bounds.worst) - bounds.margin;
  }
  if (const auto* shift = std::get_if<eigsh_target::Shift>(&target)) {
    return std::fabs(value - shift->sigma) - r >= std::fabs(*bounds.worst - shift->sigma) - bounds.margin;
  }
  // BothEnds.
  if (low_end) return !bounds.worst || value - r >= *bounds.worst - bounds.margin;
  return value + r <= *bounds.worst_high + bounds.margin_high;
}

// A residual within this share of the operator's scale is decided by the
// rounding of its products (and, after shift-invert, of the solves with
// A - shift I): no longer run is sure to lower it.
constexpr double kRoundingDecidedShare = 0x1p-36;

// Where the budget ran out on a pair whose residual is already that small
// beside the operator's scale (the larger of what the run saw and one
// product with a seeded vector), but above what the tolerance allows for
// its eigenvalue (an eigenvalue far below the scale: the criterion is
// relative to it), the tolerance that it meets: "the residual R of the
// eigenvalue L lies within 2^-36 of the operator's scale (about S), where
// the rounding of its products decides it, above what the tolerance (now
// t) allows for that eigenvalue: ask for a tolerance of T or more".
std::optional<std::string> rounding_floor_remedy(const LinearOperator& a, const EigshOptions& options,
                                                 double value, double residual, double a_scale) {
  if (!std::isfinite(residual) || !std::isfinite(value) || !(residual > 0.0)) return std::nullopt;
  const double scale = std::max(a_scale, probe_operator_scale(a, a.shape().cols, options.seed, Complex{}));
  if (!(residual <= kRoundingDecidedShare * scale)) return std::nullopt;
  const double advised = round_up_decimal(4.0 * residual / converged_residual(value, 1.0, a_scale), 1);
  if (!(advised > options.tolerance) || !std::isfinite(advised)) return std::nullopt;
  return "the residual " + format_shortest(round_up_decimal(residual, 2)) + " of the eigenvalue " +
         format_shortest(value) + " lies within 2^-36 of the operator's scale (about " +
         format_shortest(round_up_decimal(scale, 2)) +
         "), where the rounding of its products decides it, above what the tolerance (now " +
         format_shortest(options.tolerance) + ") allows for that eigenvalue: ask for a tolerance of " +
         format_shortest(advised) + " or more";
}

template <typename Scalar>
Eigensystem thick_restart(const LinearOperator& a, const EigshOptions& options,
                          std::optional<std::span<const Complex>> start, const ShiftedLinearSolver* solver,
                          std::size_t m, std::size_t check_steps, std::uint64_t check_total,
                          AnsweredPairs<Scalar>* answered, KrylovCounters counters, std::uint64_t budget) {
  constexpr bool kReal = std::is_same_v<Scalar, double>;
  const std::uint64_t n64 = a.shape().cols;
  const auto n = static_cast<std::size_t>(n64);
  const std::uint64_t k = options.eigenpairs;
  const std::size_t half = std::max<std::size_t>(m / 2, 1);
  const bool shift = std::holds_alternative<eigsh_target::Shift>(options.target);
  const bool both_ends = std::holds_alternative<eigsh_target::BothEnds>(options.target);
  const bool magnitude_check = std::holds_alternative<eigsh_target::SmallestMagnitude>(options.target);
  // The largest magnitudes lie at both ends of the spectrum: a check that
  // settles on a converged pair at one end has not looked at the other.
  const bool magnitude_ends = std::holds_alternative<eigsh_target::LargestMagnitude>(options.target);
  const EigshTarget selection = shift ? EigshTarget(eigsh_target::LargestMagnitude{}) : options.target;

  // Locked pairs beyond the k answered ones stay locked (they deflate the
  // search) up to k + m of them; past that the worst is let go.
  const std::size_t locked_cap = static_cast<std::size_t>(std::min<std::uint64_t>(n64, k + m));
  KrylovBlock<Scalar> locked(n, std::min(locked_cap, static_cast<std::size_t>(k) + half));
  std::vector<double> locked_values;
  std::vector<double> locked_residuals;
  // The pairs still to be found, per end for BothEnds (`pending_low` holds
  // them for every other target).
  std::uint64_t pending_low = both_ends ? k / 2 : k;
  std::uint64_t pending_high = both_ends ? k - k / 2 : 0;
  std::uint64_t iterations = counters.iterations;
  std::uint64_t passes = counters.passes;
  std::uint64_t second_passes = counters.second_passes;
  std::uint64_t draws = counters.draws;
  // The residual of the last pair that failed the criterion (or of a check
  // that did not settle): what a refusal reports.
  double last_failed = kInfinity;
  // The worst pair that failed the criterion in the last cycle (value and
  // residual), by which a refusal judges the rounding floor.
  double failed_value = 0.0;
  double failed_residual = kInfinity;
  // A lower bound of ||A||, by which the criterion judges small operators:
  // the largest image norm (Krylov operator A) or the largest |A y| of a
  // Ritz vector, and for shift-invert one product with a seeded vector.
  double a_scale = counters.operator_scale;
  if (shift && a_scale < 1.0) a_scale = std::max(a_scale, probe_operator_scale(a, n, options.seed, Scalar{}));
  // The largest norm of an image so far: the scale of the Krylov operator
  // by which a remaining norm counts as a breakdown.
  double scale = 0.0;
  // The refusal of pairs that did not converge, naming the tolerance they
  // meet where the rounding floor decides their residual.
  const auto refuse_unconverged = [&] {
    TalvoError spent = TalvoError::not_converged(iterations, last_failed);
    if (failed_residual == last_failed) {
      if (std::optional<std::string> floor = rounding_floor_remedy(a, options, failed_value, failed_residual, a_scale))
        throw spent.with_remedy(*floor);
    }
    throw spent;
  };
  const auto count_passes = [&](const OrthonormalizedInPlace& c) {
    passes += c.passes;
    second_passes += c.second_passes;
  };
  const auto lock = [&](std::span<const Scalar> y, double value, double residual) {
    if (locked.size() == locked.capacity()) {
      if (locked.capacity() < locked_cap) {
        KrylovBlock<Scalar> wider(n, std::min(locked_cap, 2 * locked.capacity()));
        for (std::size_t i = 0; i < locked.size(); ++i) wider.push_back(locked[i]);
        locked = std::move(wider);
      } else {
        // Let the worst pair that is not answered go: the last in the
        // target's order, or for BothEnds one the answer does not hold.
        const std::vector<std::size_t> kept = answered_positions(locked_values, options.target, k);
        std::size_t drop = locked_values.size();
        if (both_ends) {
          for (std::size_t i = 0; i < locked_values.size() && drop == locked_values.size(); ++i) {
            if (!std::binary_search(kept.begin(), kept.end(), i)) drop = i;
          }
        } else {
          drop = ritz_order(locked_values, options.target).back();
        }
        const std::size_t last = locked.size() - 1;
        if (drop != last) {
          const std::span<const Scalar> from = locked[last];
          std::copy(from.begin(), from.end(), locked.vector(drop).begin());
          locked_values[drop] = locked_values[last];
          locked_residuals[drop] = locked_residuals[last];
        }
        locked.truncate(last);
        locked_values.pop_back();
        locked_residuals.pop_back();
      }
    }
    const std::span<Scalar> target = locked.slot(locked.size());
    const OrthonormalizedInPlace locking =
        orthonormalize_in_place(VectorList<Scalar>(locked), VectorList<Scalar>{}, y.data(), target, nullptr);
    count_passes(locking);
    if (!locking.independent) return false;
    locked.extend();
    locked_values.push_back(value);
    locked_residuals.push_back(residual);
    return true;
  };
  if (answered != nullptr) {
    for (std::size_t i = 0; i < answered->vectors.size(); ++i) {
      lock(answered->vectors[i], answered->values[i], answered->residuals[i]);
    }
    answered->vectors = {};
    // A pair that vanished against the others is searched for again.
    const std::uint64_t missing = k - std::min<std::uint64_t>(k, locked.size());
    pending_low = both_ends ? std::min<std::uint64_t>(missing, k / 2) : missing;
    pending_high = both_ends ? missing - pending_low : 0;
  }

  // A cycle holds at most m basis vectors, and at most half Ritz pairs are
  // formed beside them (two for a check at both ends); all buffers are kept
  // for the whole run.
  const std::uint64_t pairs = magnitude_ends ? std::max<std::uint64_t>(k, 2) : k;
  const std::size_t ritz_room = static_cast<std::size_t>(std::min<std::uint64_t>(pairs, half));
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
  // taken within the first sweep; with `column`, the candidate is an image
  // whose first-pass coefficients go there, and it is dependent when what
  // remains of it is at most 1e-14 of the operator's scale (the largest
  // image norm so far, this one included).
  const auto append_candidate = [&](std::span<Scalar> candidate, std::size_t slot, const Scalar* source,
                                    Scalar* column, double dependent = kBreakdown) {
    const OrthonormalizedInPlace result = orthonormalize_in_place(
        VectorList<Scalar>(locked), pool.basis(), source, candidate, column, column != nullptr ? 0.0 : kBreakdown);
    count_passes(result);
    bool independent = result.independent;
    if (column != nullptr) {
      if (std::isfinite(result.before)) scale = std::max(scale, result.before);
      independent = independent && result.remaining > dependent * scale;
    }
    const bool appended = independent && pool.basis_size() < m;
    if (appended) pool.append(slot);
    return appended;
  };
  const auto candidate_slot = [&]() {
    return pool.basis_size() < m ? pool.free_slot() : std::numeric_limits<std::size_t>::max();
  };
  const auto candidate_storage = [&](std::size_t slot) {
    return slot == std::numeric_limits<std::size_t>::max() ? std::span<Scalar>(spare) : pool.vector_of(slot);
  };
  // Orthonormalises the image at `position` into the basis and keeps its
  // coefficients as the next column.
  const auto append_with_column = [&](std::size_t position, double dependent = kBreakdown) {
    const std::size_t slot = candidate_slot();
    const bool appended = append_candidate(candidate_storage(slot), slot, pool.image(position).data(),
                                           columns.data() + column_count * m, dependent);
    ++column_count;
    return appended;
  };
  // A fresh seeded vector orthonormalised against the locked vectors and
  // the basis; false when they span the whole space.
  const auto append_fresh = [&]() {
    const std::size_t slot = pool.free_slot();
    const std::span<Scalar> v = pool.vector_of(slot);
    deterministic_start_into(v, draws * kSeedStride + options.seed);
    ++draws;
    return append_candidate(v, slot, nullptr, nullptr);
  };

  // The Ritz pairs of the last cycle that are kept, by slot, with the norms
  // of their vectors.
  std::vector<std::size_t> retained;
  std::vector<double> retained_norms;
  std::vector<std::size_t> ritz_slots;
  std::vector<double> ritz_norms;
  std::vector<Scalar> ritz_applied(shift ? n : 0);
  std::vector<Scalar> t;
  std::vector<Scalar> gram;
  // The eigenpairs of V* A^2 V of a SmallestMagnitude check cycle.
  std::optional<backend::ProjectedEigensystem<Scalar>> refined;
  std::vector<double> squares;
  std::vector<std::pair<std::size_t, bool>> chosen;
  std::vector<Candidate> candidates;
  std::vector<double> values;
  // The caller's start vector opens the first cycle.
  bool start_pending = start.has_value() && answered == nullptr;
  bool confirmed = false;
  // A check in progress over several cycles, and the applications it has
  // made.
  bool check_open = false;
  // What the open check must beat.
  CheckBounds bounds;
  std::uint64_t check_spent = 0;

  // Every cycle applies the operator at least once (bounded by the budget)
  // or locks a pair, or the solve ends; a check that finds nothing better
  // ends it with the answer.
  while (budget > 0) {
    const std::uint64_t iterations_before = iterations;
    const std::size_t locked_before = locked.size();
    const bool checking = pending_low + pending_high == 0;
    pool.clear();
    column_count = 0;
    if (checking && !check_open) {
      // A check starts afresh: unconverged vectors of the search would only
      // bring back what it has seen.
      retained.clear();
      retained_norms.clear();
      start_pending = false;
      check_spent = 0;
    }
    check_open = checking;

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

    if (pool.basis_size() == 0 && !append_fresh()) {
      // The locked vectors span the whole space: nothing is left to find.
      confirmed = locked.size() >= k;
      break;
    }

    // Couple the kept vectors to the space their images open.
    const std::size_t kept = pool.image_count();
    // In exact arithmetic the images of kept Ritz vectors open a single new
    // direction (their residuals are parallel); what the others leave is
    // the error of the locked pairs and rounding. Once one direction is in,
    // a search cycle lets remainders below kKeptRemainder go: they would
    // only fill the basis with noise (the 12-site Heisenberg top levels,
    // k = 12, took three times the products with them). The candidates'
    // residuals are measured with the operator, so nothing unconverged is
    // ever locked.
    // A check keeps every direction, so that its Ritz values stay within
    // the spectrum.
    const double kept_dependent = checking ? kBreakdown : kKeptRemainder;
    for (std::size_t j = 0; j < kept; ++j) {
      append_with_column(j, pool.basis_size() > kept ? kept_dependent : kBreakdown);
    }

    // Expansion. Where an image adds nothing new the space built so far is
    // invariant, and the expansion goes on from a fresh vector orthogonal
    // to it (within the same cycle, so the projection couples them).
    const std::size_t steps = checking ? check_steps : m;
    for (std::size_t pos = pool.image_count();
         pos < pool.basis_size() && iterations < budget && pool.image_count() < steps; ++pos) {
      krylov_apply(a, options, solver, pool.basis_vector(pos), pool.image(pos));
      ++iterations;
      pool.count_image();
      if (!append_with_column(pos) && pos + 1 == pool.basis_size() && pool.basis_size() < m) append_fresh();
    }

    const std::size_t c = pool.image_count();
    // Short of its steps with budget left, the cycle has spanned all that
    // the locked vectors leave.
    const bool exhausted = c < steps && iterations < budget;
    check_spent += iterations - iterations_before;
    pool.truncate(c);
    if (c == 0) throw TalvoError::not_converged(iterations, last_failed);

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
    if (!decomposition) throw TalvoError::not_converged(iterations, last_failed);

    if (checking) {
      squares.clear();
      if (magnitude_check) {
        // V* A^2 V = W* W from the images of the cycle.
        gram.assign(c * c, Scalar{});
        const Scalar* const* w = pool.image_pointers();
        for (std::size_t j = 0; j < c; ++j) {
          for (std::size_t i = j; i < c; ++i) {
            Scalar g{};
            if constexpr (kReal) {
              g = real_inner(std::span<const double>(w[i], n), std::span<const double>(w[j], n));
            } else {
              g = inner(std::span<const Complex>(w[i], n), std::span<const Complex>(w[j], n));
            }
            gram[j * c + i] = g;
            gram[i * c + j] = block_kernels::conjugate(g);
          }
        }
        if constexpr (kReal) {
          refined = backend::symmetric_projection_eigenpairs(gram, c);
        } else {
          refined = backend::hermitian_projection_eigenpairs(gram, c);
        }
        if (!refined) throw TalvoError::not_converged(iterations, last_failed);
        squares = refined->values;
      }
      double theta_scale = 0.0;
      for (const double v : decomposition->values) theta_scale = std::max(theta_scale, std::fabs(v));
      bounds = check_bounds(locked_values, options.target, k, options.tolerance, a_scale);
      const Beaters beaters = count_beaters(decomposition->values, squares, options.target, bounds,
                                            1e-13 * theta_scale);
      if (beaters.low + beaters.high == 0 && exhausted) {
        confirmed = true;
        break;
      }
      // A cycle forms at most ritz_room pairs beside its basis.
      pending_low = std::min<std::uint64_t>(beaters.low, ritz_room);
      pending_high = std::min<std::uint64_t>(beaters.high, ritz_room - pending_low);
      // Nothing better yet: the check forms its best Ritz pairs (one per
      // end), answers when they settle it, and otherwise restarts from them.
      check_open = pending_low + pending_high == 0;
    }

    const std::uint64_t need_low = check_open ? (both_ends ? std::min<std::uint64_t>(1, k / 2) : 1) : pending_low;
    const std::uint64_t need_high = check_open ? (both_ends || magnitude_ends ? 1 : 0) : pending_high;
    const std::size_t wanted =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(need_low + need_high, half)));
    const std::size_t count = std::min(wanted, c);
    chosen.clear();
    // A SmallestMagnitude check goes on from the vector of least ||A v||,
    // whose norm then cannot grow from one check cycle to the next.
    const bool from_refined = check_open && magnitude_check;
    if (from_refined) {
      chosen.emplace_back(static_cast<std::size_t>(
                              std::min_element(refined->values.begin(), refined->values.end()) -
                              refined->values.begin()),
                          true);
    } else if (both_ends || (check_open && magnitude_ends)) {
      chosen = select_both_ends(decomposition->values, count, need_low, need_high);
    } else {
      for (std::size_t l : select_indices(decomposition->values, selection, count)) {
        chosen.emplace_back(l, true);
      }
    }

    // The Ritz pairs go to slots the basis does not hold.
    ritz_slots.clear();
    for (std::size_t slot = 0; slot < chosen.size(); ++slot) ritz_slots.push_back(pool.free_slot(ritz_slots));
    candidates.clear();
    ritz_norms.clear();
    for (std::size_t slot = 0; slot < chosen.size(); ++slot) {
      const Scalar* s = (from_refined ? refined->vectors : decomposition->vectors).data() + chosen[slot].first * c;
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
      double residual = residual_norm(y, ay, lambda);
      if (!shift && iterations < budget && !ritz_converged(lambda, residual, options.tolerance, a_scale) &&
          ritz_converged(lambda, residual, options.tolerance * kRefreshWindow, a_scale)) {
        apply_operator(a, std::span<const Scalar>(y), z);
        ++iterations;
        lambda = inner_real_part(y, std::span<const Scalar>(z));
        residual = residual_norm(y, std::span<const Scalar>(z), lambda);
      }
      // ||A y|| of a unit y is the hypotenuse of its Rayleigh quotient and
      // its residual: a lower bound of ||A||.
      if (std::isfinite(residual) && std::isfinite(lambda)) {
        a_scale = std::max(a_scale, shift ? std::hypot(lambda, residual) : std::fabs(lambda));
      }
      candidates.push_back({slot, lambda, residual, chosen[slot].second});
      ritz_norms.push_back(scaled.norm);
    }
    if (!shift && std::isfinite(scale)) a_scale = std::max(a_scale, scale);

    if (check_open && check_spent >= check_total) {
      bool settled = true;
      for (const Candidate& cand : candidates) {
        if (!check_settled(cand.value, cand.residual, cand.low_end, options.target, bounds, options.tolerance,
                           a_scale, kWaryReach)) {
          settled = false;
          last_failed = cand.residual;
        }
      }
      if (settled) {
        confirmed = true;
        break;
      }
    }

    values.clear();
    for (const Candidate& cand : candidates) values.push_back(cand.value);
    const std::vector<std::size_t> order = ritz_order(values, options.target);

    // The worst pair that fails the criterion (a NaN residual first).
    bool failed = false;
    failed_residual = kInfinity;
    for (const Candidate& cand : candidates) {
      if (ritz_converged(cand.value, cand.residual, options.tolerance, a_scale)) continue;
      if (!failed || std::isnan(cand.residual) || cand.residual > last_failed) {
        if (!(failed && std::isnan(last_failed))) {
          last_failed = cand.residual;
          failed_value = cand.value;
          failed_residual = cand.residual;
        }
      }
      failed = true;
    }

    for (std::size_t position : order) {
      const Candidate& cand = candidates[position];
      const std::span<Scalar> y = pool.vector_of(ritz_slots[cand.slot]);
      if (ritz_converged(cand.value, cand.residual, options.tolerance, a_scale)) {
        if (!lock(y, cand.value, cand.residual)) continue;
        std::uint64_t& pending = both_ends && !cand.low_end ? pending_high : pending_low;
        if (pending > 0) --pending;
      } else {
        retained.push_back(ritz_slots[cand.slot]);
        retained_norms.push_back(ritz_norms[cand.slot]);
      }
    }

    if (iterations == iterations_before && locked.size() == locked_before) {
      // Nothing new can come from the same vectors.
      refuse_unconverged();
    }
    if (iterations >= budget) break;
  }

  if (!confirmed) refuse_unconverged();

  const std::vector<std::size_t> kept = answered_positions(locked_values, options.target, k);
  std::vector<double> kept_values;
  for (const std::size_t i : kept) kept_values.push_back(locked_values[i]);
  Eigensystem result;
  for (std::size_t position : ritz_order(kept_values, options.target)) {
    const std::size_t i = kept[position];
    result.eigenvalues.push_back(locked_values[i]);
    result.residuals.push_back(locked_residuals[i]);
    const std::span<const Scalar> v = locked[i];
    result.eigenvectors.emplace_back(v.begin(), v.end());
  }
  result.iterations = iterations;
  result.gram_schmidt_passes = passes;
  result.second_passes = second_passes;
  result.converged = true;
  return result;
}

}  // namespace

namespace {

template <typename Scalar>
double probe_scale(const LinearOperator& a, std::size_t n, std::uint64_t seed) {
  std::vector<Scalar> v(n);
  std::vector<Scalar> av(n);
  deterministic_start_into(std::span<Scalar>(v), seed);
  apply_operator(a, std::span<const Scalar>(v), std::span<Scalar>(av));
  const double size = norm_of(std::span<const Scalar>(av));
  return std::isfinite(size) ? size : 0.0;
}

}  // namespace

double probe_operator_scale(const LinearOperator& a, std::size_t n, std::uint64_t seed, double) {
  return probe_scale<double>(a, n, seed);
}

double probe_operator_scale(const LinearOperator& a, std::size_t n, std::uint64_t seed, Complex) {
  return probe_scale<Complex>(a, n, seed);
}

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

namespace {

template <typename Scalar>
Eigensystem thick_restarted(const LinearOperator& a, const EigshOptions& options,
                            std::optional<std::span<const Complex>> start,
                            std::unique_ptr<ShiftedLinearSolver> factorization) {
  const std::uint64_t n = a.shape().cols;
  const std::uint64_t m = thick_restart_dimension(options, n);
  if (m <= options.eigenpairs) {
    throw TalvoError::invalid_options("the effective Krylov dimension must exceed eigenpairs");
  }
  if (start && start->size() != n) {
    solve::refuse_eigsh_initial_length(start->size(), n);
  }
  // A check cycle spans half the restart dimension (all of it up to 20
  // vectors, and for SmallestMagnitude, whose interior eigenvalues a short
  // space does not resolve); below 20 vectors the check restarts until it
  // has made 20 applications (100 for SmallestMagnitude).
  const bool interior = std::holds_alternative<eigsh_target::SmallestMagnitude>(options.target);
  const std::uint64_t check_steps =
      m <= kFullCheck || interior ? m : std::max<std::uint64_t>(kFullCheck, m / 2);
  const std::uint64_t check_total = std::max(check_steps, kFullCheck) * (interior ? kInteriorCheckFactor : 1);
  return thick_restart<Scalar>(a, options, start, factorization.get(), static_cast<std::size_t>(m),
                               static_cast<std::size_t>(check_steps), check_total, nullptr, KrylovCounters{},
                               options.max_iterations);
}

template <typename Scalar>
Eigensystem confirm(const LinearOperator& a, const EigshOptions& options, const ShiftedLinearSolver* solver,
                    AnsweredPairs<Scalar> answered, KrylovCounters counters, std::uint64_t dimension,
                    std::uint64_t budget) {
  const std::uint64_t m = std::max<std::uint64_t>(2, std::min(dimension, a.shape().cols));
  return thick_restart<Scalar>(a, options, std::nullopt, solver, static_cast<std::size_t>(m),
                               static_cast<std::size_t>(m), m, &answered, counters, budget);
}

}  // namespace

Eigensystem thick_restarted_eigsh_real(const LinearOperator& a, const EigshOptions& options,
                                       std::optional<std::span<const Complex>> start,
                                       std::unique_ptr<ShiftedLinearSolver> factorization) {
  return thick_restarted<double>(a, options, start, std::move(factorization));
}

Eigensystem thick_restarted_eigsh_complex(const LinearOperator& a, const EigshOptions& options,
                                          std::optional<std::span<const Complex>> start,
                                          std::unique_ptr<ShiftedLinearSolver> factorization) {
  return thick_restarted<Complex>(a, options, start, std::move(factorization));
}

Eigensystem confirm_answered(const LinearOperator& a, const EigshOptions& options,
                             const ShiftedLinearSolver* solver, AnsweredPairs<double> answered,
                             KrylovCounters counters, std::uint64_t dimension, std::uint64_t budget) {
  return confirm<double>(a, options, solver, std::move(answered), counters, dimension, budget);
}

Eigensystem confirm_answered(const LinearOperator& a, const EigshOptions& options,
                             const ShiftedLinearSolver* solver, AnsweredPairs<Complex> answered,
                             KrylovCounters counters, std::uint64_t dimension, std::uint64_t budget) {
  return confirm<Complex>(a, options, solver, std::move(answered), counters, dimension, budget);
}

}  // namespace talvo::solve
