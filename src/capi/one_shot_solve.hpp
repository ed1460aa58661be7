#pragma once

// The one-shot solve: a model described wholly by the request, one partial
// Hermitian eigen-solve, nothing registered.

#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

// The packed-state model of the request's basis and terms (all checks on,
// no components, no site permutation), solved with the request's settings,
// from its start vector when one is given.
SolveResult run_one_shot_solve(SolveRequest request);

// Rethrows an error of building the one-shot solve's basis, a chain beyond
// the packed states' 128 bits with where to send it instead.
[[noreturn]] void throw_one_shot_basis_error(const BasisRequest& basis, const TalvoError& error);

}  // namespace talvo::capi
