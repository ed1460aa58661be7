/*
 * Copies values between the request's containers and the engine's: each function builds a new
 * container and leaves its input as it was.
 */
#include "capi/request_values.hpp"

namespace talvo::capi {

OperatorParameters operator_parameters(const ParameterMap& parameters) {
  OperatorParameters out;
  out.reserve(parameters.size());
  for (const auto& [name, value] : parameters) out.emplace(name, value);
  return out;
}

std::vector<std::vector<Complex>> complex_vectors(const json::ComplexBatch& batch) {
  std::vector<std::vector<Complex>> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto v = batch.vector(i);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}

json::ComplexBatch complex_batch(const std::vector<std::vector<Complex>>& vectors) {
  json::ComplexBatch out;
  std::size_t total = 0;
  for (const auto& v : vectors) total += v.size();
  out.values.reserve(total);
  // One offset more than vectors, since vector k ends where k + 1 starts: lengths 2 and 3 give
  // offsets 0, 2, 5.
  out.offsets.reserve(vectors.size() + 1);
  for (const auto& v : vectors) out.push_back(v);
  return out;
}

}  // namespace talvo::capi
