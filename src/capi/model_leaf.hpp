#pragma once

// The operator of a registered model as an expression leaf or a prepared
// action sees it: looked up by handle, materialised at the given parameters
// in the given format, the model reference given up afterwards.

#include <string_view>

#include "capi/term_requests.hpp"
#include "operator/operator.hpp"

namespace talvo::capi {

// Handle errors of the lookup first, then the model layer's own errors
// (unknown, missing or non-finite parameters).
Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format);

}  // namespace talvo::capi
