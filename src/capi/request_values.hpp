#pragma once

// Request values in the engine's forms.

#include <vector>

#include "capi/term_requests.hpp"
#include "json/shapes.hpp"
#include "operator/quantum_operator.hpp"

namespace talvo::capi {

// The same names with the same values.
OperatorParameters operator_parameters(const ParameterMap& parameters);

// One vector per batch entry, in order.
std::vector<std::vector<Complex>> complex_vectors(const json::ComplexBatch& batch);

// The batch of `vectors` in order.
json::ComplexBatch complex_batch(const std::vector<std::vector<Complex>>& vectors);

}  // namespace talvo::capi
