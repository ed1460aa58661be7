#pragma once

// Exponential actions prepared once from a registered model and applied to
// many batches.

#include <optional>

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "dynamics/expm_multiply_parallel.hpp"

namespace talvo::capi {

// "expm_plan": the model's operator at the request's parameters in csr, the
// plan of exp(c A) built from it and registered.
CommandResult create_expm_action_command(const command::CreateExpmAction& request);
// "vectors": the prepared action on every vector, in input order; an empty
// batch answers the operator's dimension.
CommandResult apply_expm_action_command(const command::ApplyExpmAction& request);

// The action on every vector of a batch, in order, on `threads` workers
// (hardware threads when absent; 0 refused), at most one per vector.
ComplexBatch apply_expm_batch(const ExpmMultiplyParallel& action, std::optional<std::size_t> threads,
                              const ComplexBatch& vectors);

}  // namespace talvo::capi
