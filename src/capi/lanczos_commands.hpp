#pragma once

// Lanczos decompositions kept under "lanczos:<n>" handles: built once from an
// operator expression, then combined, exponentiated, exported and used for
// finite-temperature observables without running the recursion again.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// "lanczos": registers the decomposition and answers its Ritz data.
CommandResult lanczos_operator_command(const command::LanczosOperator& request);
// "vectors": one combination of the basis vectors.
CommandResult lanczos_combine_command(const command::LanczosCombine& request);
// "vectors": the Krylov approximation of exp(z A) on the start vector.
CommandResult lanczos_exponential_command(const command::LanczosExponential& request);
// "lanczos_basis": a copy of the basis vectors.
CommandResult export_lanczos_basis_command(const command::ExportLanczosBasis& request);
// "thermal_lanczos": values by observable name (ascending), and the identity.
CommandResult lanczos_thermal_command(const command::LanczosThermal& request);
// The refusals of `lanczos_thermal_command` that the request and the
// registered decomposition decide, in its order, with nothing built: the
// handle's lookup, the Ritz data's shapes, each observable's source and its
// expression's faults (judge_operator_expression), a native observable
// without a handle, the Ritz data against the decomposition, each native
// observable's name and shape, then the contraction's tests of its inputs
// and of every observable's name and given projection.
void judge_lanczos_thermal(const command::LanczosThermal& request);

}  // namespace talvo::capi
