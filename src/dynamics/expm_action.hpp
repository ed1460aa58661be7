#pragma once

#include <span>
#include <vector>

#include "dynamics/evolution_options.hpp"
#include "operator/linear_operator.hpp"

namespace talvo::solve {

// One state over one interval t under a static generator. With `krylov`
// set: exp(-i t A) psi by the adaptive Krylov route to the single time t
// (step limit `dimension`, error budget `tolerance`, at most `max_substeps`
// projections); with it clear: exp(t A) psi by a Taylor plan (largest degree
// `dimension`). The controls are not validated. t = 0 returns psi.
// DimensionMismatch "evolution requires a square operator matching the
// state"; on the Krylov route InvalidOptions "the evolution time must be
// finite, got {t}" for a non-finite t, InvalidOptions
// "the Krylov exponential needs a Krylov dimension of at least 2, got {d}"
// for a dimension below 2 on more than one state, and the route's errors;
// on the Taylor route the plan's errors. No route answers a non-finite
// state for a finite one: that is UnsupportedBackend naming t.
std::vector<Complex> expm_action(const LinearOperator& op, std::span<const Complex> psi,
                                 const EvolutionOptions& controls, double t);

}  // namespace talvo::solve
