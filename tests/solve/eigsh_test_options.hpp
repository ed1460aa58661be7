#pragma once

// Options of a partial eigen-solve as the solver tests state them.

#include <cstdint>
#include <optional>

#include "solve/eigsh_options.hpp"

namespace talvo::testing {

inline EigshOptions make_options(std::uint64_t k, EigshTarget target,
                                 std::optional<std::uint64_t> krylov = std::nullopt, double tolerance = 1e-10,
                                 std::uint64_t max_iterations = 1000) {
  EigshOptions o;
  o.eigenpairs = k;
  o.target = target;
  o.krylov_dimension = krylov;
  o.tolerance = tolerance;
  o.max_iterations = max_iterations;
  o.seed = 0;
  return o;
}

}  // namespace talvo::testing
