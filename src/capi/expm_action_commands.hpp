#pragma once

// Exponential actions prepared once from a registered model and applied to
// many batches.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// "expm_plan": the model's operator at the request's parameters in csr, the
// plan of exp(c A) built from it and registered.
CommandResult create_expm_action_command(const command::CreateExpmAction& request);
// "vectors": the prepared action on every vector, in input order; an empty
// batch answers the operator's dimension.
CommandResult apply_expm_action_command(const command::ApplyExpmAction& request);

}  // namespace talvo::capi
