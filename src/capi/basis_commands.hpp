#pragma once

// The commands that look at bases and states without building operators:
// the states of a requested basis, of a registered model, and bitwise
// operations on states written as decimal texts.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// Every state of the request's basis in index order; for a matrix-valued
// sector the label state of each column.
BasisResult describe_basis(const command::DescribeBasis& request);

// Refuses a listing whose size is known before its basis is built and that
// cannot be held: a wide spin one-half sector's, a composite's (from their
// closed-form counts). Other requests pass.
void refuse_unlistable_basis(const BasisRequest& request);

// The states of a registered model's basis; an operator model lists its
// indices, a sector model its column labels.
BasisResult describe_model(const command::DescribeModel& request);

// One bitwise operation per state of `left`, at the request's width.
IntegersResult bitwise_states(const command::BitwiseStates& request);

}  // namespace talvo::capi
