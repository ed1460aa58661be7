#pragma once

// The numerical controls of every time evolution and the trajectories that
// evolutions return.

#include <cstdint>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/order_one_scale.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// Built field by field; there are no defaults worth keeping.
struct EvolutionOptions {
  // Output times, in the order the states are returned.
  std::vector<double> times;
  // Krylov route: the Lanczos step limit; Taylor route: the largest degree.
  std::uint64_t dimension = 0;
  // The accuracy target of the routine.
  double tolerance = 0.0;
  // The substep budget of the routine.
  std::uint64_t max_substeps = 0;
  // Set: unitary evolution exp(-i t H) of a Hermitian generator; clear:
  // evolution exp(t A) under the generator itself.
  bool krylov = true;
  // Set: the state of a time-dependent evolution is kept at its initial norm
  // (normalised imaginary time); clear: the equation is integrated as given,
  // so a non-Hermitian generator changes the norm as it should.
  bool keep_norm = false;

  // InvalidOptions "times must be a nonempty finite nondecreasing grid" for
  // an empty grid, a non-finite time or a decreasing pair (checked first);
  // then InvalidOptions "evolution controls must be positive: {field} is
  // {value}, ..." naming each of a zero dimension ("krylov_dimension", or
  // "max_degree" off the Krylov route), a tolerance that is not finite and
  // positive, and a zero max_substeps.
  void validate() const;
};

// The states of one initial state, one per output time.
struct StateTrajectory {
  std::vector<double> times;
  std::vector<std::vector<Complex>> states;
};

// The states of a batch: states[i][c] is column c at output time i.
struct StateBatchTrajectory {
  std::vector<double> times;
  std::vector<std::vector<std::vector<Complex>>> states;
};

// InvalidOptions "a trajectory of {times x columns} states of length {n}
// cannot be held" unless that many states fit in memory.
void require_holdable_trajectory(std::uint64_t times, std::uint64_t columns, std::uint64_t n);

// Whether every entry of a state is finite.
bool finite_state(std::span<const Complex> state) noexcept;

// UnsupportedBackend "time evolution to t = {time} produced non-finite
// values": the refusal of every evolution route whose state at an output
// time overflowed (or turned NaN) although its input was finite.
TalvoError non_finite_evolution(double time);

}  // namespace talvo
