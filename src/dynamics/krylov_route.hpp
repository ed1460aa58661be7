#pragma once

// The adaptive Krylov route of one state over a grid of output times:
// unitary evolution exp(-i t H) psi from time 0, one Lanczos projection
// reused for every output time its error bound allows, shorter steps found
// by halving and bisection where it allows none. A state that turns
// non-finite is refused (UnsupportedBackend naming the output time). A
// distance the remaining budget of projections cannot cover is refused as
// soon as the first shortened step shows it (unitary evolution keeps the
// tridiagonal matrix of every later projection, so no later step reaches
// further, beyond a spread of 1/64); so is a projection of the state alone
// (a step limit of 1) that misses the next output time, as no shorter step
// meets a tolerance the whole one does not; and so is a path over which the
// rounding of the phases alone (about eps |t| ||H||, or the residual a
// breakdown neglects) would exceed the tolerance: NotConverged (projections
// taken, the distance still to go), each with a text naming changes that
// answer (a Krylov dimension whose projection, tried from the state, reaches
// far enough; the budget that covers the path; the tolerance or path length
// the rounding floor allows, and what the budget needs with it). Every
// column is evolved scaled by a power of two to order one, so the answer is
// linear in the column at every norm; the tolerance is shared along the path
// in proportion to length, without a floor of 1, so an operator s H over the
// times t / s meets it the same way; and any nonzero step, however short, is
// evolved by its phase.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "operator/linear_operator.hpp"

namespace talvo::solve {

// What a path needs besides the change of tolerance or length its rounding
// floor asks for ("; so changed, ..."): the text, the Krylov dimension it
// names (0 for none) and the substeps it asks for (0 for none), by which a
// batch names the one its most demanding column needs.
struct FloorFollowUp {
  std::string text;
  std::uint64_t dimension = 0;
  double substeps = 0.0;
  // Whether this one asks for more than `other`.
  bool exceeds(const FloorFollowUp& other) const {
    if (text.empty() != other.text.empty()) return !text.empty();
    if (dimension != other.dimension) return dimension > other.dimension;
    return substeps > other.substeps;
  }
};

struct KrylovRouteControls;

// The follow-up a column needs at the changed controls `advised` over the
// output times `times` (empty for a start the route evolves by its exact
// phase).
FloorFollowUp krylov_floor_follow_up(const LinearOperator& op, std::span<const Complex> column,
                                     std::span<const double> times, const KrylovRouteControls& advised);

struct KrylovRouteControls {
  // The Lanczos step limit of each projection.
  std::uint64_t dimension = 0;
  // The error budget of the whole grid, relative to ||psi||. Each step may
  // spend the share of its length in the path from time 0 through every
  // output time, so that the step errors, which add up
  // along the path, stay within the budget however many steps it takes.
  double tolerance = 0.0;
  // The number of projections the whole grid may use.
  std::uint64_t max_substeps = 0;
  // For a column of a batch: the largest rounding rate of the batch's other
  // columns (krylov_floor_rate), asked only when the path is refused for its
  // rounding floor, so that the tolerance the refusal names meets every
  // column's floor. Empty for a single state.
  std::function<double()> batch_floor_rate;
  // For a column of a batch: the follow-up the batch's most demanding
  // column needs at the changed controls over the given times
  // (krylov_floor_follow_up), so that the refusal's advice answers every
  // column whatever their order. Empty for a single state.
  std::function<FloorFollowUp(const KrylovRouteControls&, std::span<const double>)> batch_follow_up;
  // Whether a projection of an operator whose squared norms overflow sends
  // the path to be evolved scaled by a power of two (off on that path).
  bool judge_scale = true;
};

// The rounding of the phases per unit of time, relative to the state, that
// the route counts for `column` at Krylov dimension `dimension`: its first
// projection's floor (0 for a start the route evolves by its exact phase).
// `times` are the column's output times (its constant part is taken out
// as the route takes it out over them).
double krylov_floor_rate(const LinearOperator& op, std::span<const Complex> column, std::uint64_t dimension,
                         std::span<const double> times);

// The states of `column` (length n, the operator's size) at each of the
// `times`, in order. NotConverged (max_substeps, remaining distance) when
// the budget of projections runs out before the last output time, and
// NotConverged (projections so far, +inf) for a distance between output
// times that is not finite; the projection's errors pass unchanged.
// `projections`, when given, receives the number of projections built.
std::vector<std::vector<Complex>> krylov_trajectory(const LinearOperator& op, std::span<const Complex> column,
                                                    std::span<const double> times,
                                                    const KrylovRouteControls& controls,
                                                    std::uint64_t* projections = nullptr);

}  // namespace talvo::solve
