/*
 * Guards a time evolution at its start and at its outputs. validate rejects unusable controls,
 * require_holdable_trajectory rejects a result too large for memory, and finite_state with
 * non_finite_evolution serve to detect and describe a state that overflowed. The first two throw,
 * whereas non_finite_evolution only builds the error for its caller to throw.
 */
#include "dynamics/evolution_options.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

void EvolutionOptions::validate() const {
  bool grid = !times.empty();
  for (const double t : times) grid = grid && finite(t);
  // Equal neighbours pass, so an output time may repeat. NaN would slip through this negated
  // comparison, but the loop above has already cleared grid for it.
  for (std::size_t i = 1; grid && i < times.size(); ++i) grid = !(times[i - 1] > times[i]);
  if (!grid) throw TalvoError::invalid_options("times must be a nonempty finite nondecreasing grid");
  // Every control that is wrong, named as the request names it.
  std::string wrong;
  const auto name = [&wrong](const std::string& field, const std::string& value) {
    // The first fault opens the list with a colon and later ones follow a comma, so one exception
    // reports them all.
    wrong += (wrong.empty() ? ": " : ", ") + field + " is " + value;
  };
  if (dimension == 0) name(krylov ? "krylov_dimension" : "max_degree", "0");
  if (!finite(tolerance) || !(tolerance > 0.0)) name("tolerance", format_shortest(tolerance));
  if (max_substeps == 0) name("max_substeps", "0");
  if (!wrong.empty()) throw TalvoError::invalid_options("evolution controls must be positive" + wrong);
}

void require_holdable_trajectory(std::uint64_t times, std::uint64_t columns, std::uint64_t n) {
  const std::uint64_t states = saturating_mul(times, columns);
  // Each state costs its entries and its own vector header.
  const auto entries = checked_mul<std::uint64_t>(n, sizeof(Complex));
  const auto bytes =
      entries ? checked_add<std::uint64_t>(*entries, sizeof(std::vector<Complex>)) : std::nullopt;
  // An empty value means the size of a single state overflowed 64 bits, which is refused before
  // holdable is asked.
  if (!bytes || !holdable(states, *bytes)) {
    throw TalvoError::invalid_options("a trajectory of " + std::to_string(states) + " states of length " +
                                      std::to_string(n) + " cannot be held");
  }
}

bool finite_state(std::span<const Complex> state) noexcept {
  // Reads each complex entry as two adjacent doubles, real then imaginary, hence the 2 * size
  // bound below.
  const double* p = reinterpret_cast<const double*>(state.data());
  bool ok = true;
  for (std::size_t i = 0; i < 2 * state.size(); ++i) ok = ok && std::isfinite(p[i]);
  return ok;
}

TalvoError non_finite_evolution(double time) {
  return TalvoError::unsupported_backend("time evolution to t = " + format_shortest(time) +
                                         " produced non-finite values");
}

}  // namespace talvo
