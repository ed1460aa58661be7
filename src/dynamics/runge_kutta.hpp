#pragma once

// Evolution under a generator H(t) that can only be applied to vectors, by
// the classical fourth-order Runge-Kutta scheme with step doubling: each
// trial step is taken whole and as two halves, their difference is the
// error estimate, and the step grows or shrinks from it.

#include <memory>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "dynamics/evolution_options.hpp"
#include "operator/time_operator.hpp"

namespace talvo::solve {

// H(t) x, times -i (written out as a full complex product) when `krylov` is
// set. The generator's errors pass unchanged.
std::vector<Complex> time_derivative(const TimeDependentOperator& generator, double t,
                                     std::span<const Complex> x, bool krylov);

// One Runge-Kutta step of length h from (t, y): four derivative stages at
// t, t + h/2, t + h/2 and t + h.
std::vector<Complex> rk4_step(const TimeDependentOperator& generator, double t, std::span<const Complex> y,
                              double h, bool krylov);

// The states at the output times of `options`, evolving from t0, within
// the tolerance over the whole trajectory: each accepted step's estimate is
// at most its share |h| / (last time - t0) of the tolerance, relative to the
// state (which is evolved scaled by a power of two to order one, so the
// answer is linear in the initial state at every norm). Time is counted as
// an offset from t0, so intervals far from 0 lose no step and the clock
// does not drift; the generator is asked at t0 + offset. With `keep_norm` set
// (the state is rescaled to its initial norm) every trial step takes the
// rate at which the equation changes the norm, Re <psi, f> / ||psi||^2, out
// of the equation and every accepted state is rescaled: normalised
// imaginary time under H and H + c gives the same states for any real c.
// Checks, in this order: a null generator (InvalidOptions "time-dependent
// evolution requires a generator"); the options' validation; InvalidOptions
// "initial time must be finite and no later than the first output time";
// DimensionMismatch "time-dependent operator and initial state do not
// match"; the trajectory size check. During the evolution: InvalidOptions
// "time {t} is resolved only to {ulp}, ..." when the spacing of doubles at a
// step's time times the generator's scale there (||f - rate psi|| / ||psi||)
// exceeds the tolerance (naming the scale and tolerance as out of range
// when even the path's length from 0 is resolved too coarsely for them);
// NotConverged (0, the path's length) before the first step, without
// `keep_norm`, when the rounding floor of the path, about 5e-15 (s L)^2 at
// the generator's scale s at t0 over the length L, exceeds ten times the
// tolerance (the text of precision_floor.hpp); NotConverged (accepted steps,
// missing time) when an output interval needs more than max_substeps steps,
// its text naming the budget that would answer at the rate of steps so far,
// or, with `keep_norm`, InvalidOptions naming the precision when 2^-52 of
// the norm's rate exceeds the tolerance (a generator shifted far from zero); UnsupportedBackend
// "time evolution to t = {t} left a state of norm {norm}, ..." when a state
// to be rescaled has a norm of at most 2^-52; UnsupportedBackend "time
// evolution to t = {t} produced non-finite values" for a trial whose error
// estimate is not finite, or a finite initial state whose state at t is not;
// UnsupportedBackend "time evolution to t = {t} decayed below the smallest
// double" for a nonzero state whose recorded entries all underflow. Without
// `keep_norm` a state the equation grows or shrinks is carried at order one
// by powers of two, and its error is bounded relative to its own norm.
// A step whose estimate is at the rounding level of the state (2^-48 of
// max(1, norm)) is accepted whatever its bound.
StateTrajectory evolve_time_dependent_from(const std::shared_ptr<const TimeDependentOperator>& generator,
                                           std::span<const Complex> initial, EvolutionOptions options,
                                           double t0);

// DimensionMismatch "time-dependent operator and initial state do not
// match" unless a generator of `shape` acts on states of `length` values.
void require_time_dependent_state(Shape shape, std::size_t length);

// InvalidOptions "initial time must be finite and no later than the first
// output time" unless t0 is so; `times` is a validated grid.
void validate_initial_time(std::span<const double> times, double t0);

// Every column evolved as above, the batch stepped together: InvalidOptions
// "a state batch must contain at least one column" first, then every
// column's checks in order. The columns share one step control (a step is
// accepted when each column's estimate meets its own bound, and grows or
// shrinks as the column furthest from its bound allows), so the generator
// is asked at the same times for all of them: each trial applies it to
// every column at the trial's start (where the checks above are made)
// before it is asked at any later time of the trial. Each column keeps its
// state and its trial's result; the stages are shared. The first error ends
// the batch.
StateBatchTrajectory evolve_time_dependent_batch_from(const TimeOperator& generator,
                                                      std::span<const std::vector<Complex>> columns,
                                                      EvolutionOptions options, double t0);

}  // namespace talvo::solve
