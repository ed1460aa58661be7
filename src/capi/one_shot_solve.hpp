#pragma once

// The one-shot solve: a model described wholly by the request, one partial
// Hermitian eigen-solve, nothing registered.

#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"

namespace talvo::capi {

// The packed-state model of the request's basis and terms (all checks on,
// no components, no site permutation), solved with the request's settings,
// from its start vector when one is given.
SolveResult run_one_shot_solve(SolveRequest request);

}  // namespace talvo::capi
