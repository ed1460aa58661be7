#pragma once

// Evolution controls built field by field, for the evolution tests.

#include <cstdint>
#include <utility>
#include <vector>

#include "dynamics/evolution_options.hpp"

namespace talvo::testing {

inline EvolutionOptions evolution_controls(std::vector<double> times, std::uint64_t dimension,
                                           double tolerance, std::uint64_t max_substeps, bool krylov = true) {
  EvolutionOptions o;
  o.times = std::move(times);
  o.dimension = dimension;
  o.tolerance = tolerance;
  o.max_substeps = max_substeps;
  o.krylov = krylov;
  return o;
}

}  // namespace talvo::testing
