#pragma once

// The commands that create a model and register it under a new handle,
// each answering the "model" result (handle and dimension).

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// A term model over the request's basis: packed, wide or matrix-valued
// sector, as the basis request implies.
ModelResult create_model(command::CreateModel request);

// A basis-independent operator model: a fixed matrix and named components
// given by matrices or by terms on a basis.
ModelResult create_operator_model(command::CreateOperatorModel request);

// sum_i P_i B_i P_i^H of registered models B_i and projectors P_i.
ModelResult create_projected_block_model(command::CreateProjectedBlockModel request);

// The block-diagonal family of registered models, in handle order.
ModelResult create_block_model(const command::CreateBlockModel& request);

}  // namespace talvo::capi
