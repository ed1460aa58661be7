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

// A build-check refusal reworded for an eigen-solve of terms, whose advice
// must answer when followed: a solve takes only a Hermitian operator, so the
// Hermiticity refusal does not offer to turn its check off; the one-shot
// request (`one_shot`) takes no `checks`, so its particle-sector refusal
// names the `eigsh` command, which takes them. Other errors are unchanged.
TalvoError solve_check_advice(const TalvoError& error, bool one_shot);

// Runs `run` (the plan and the work of an eigen-solve of terms), rewording
// its build-check refusals by solve_check_advice.
template <class Run>
decltype(auto) with_solve_check_advice(bool one_shot, Run&& run) {
  try {
    return run();
  } catch (const TalvoError& error) {
    throw solve_check_advice(error, one_shot);
  }
}

}  // namespace talvo::capi
