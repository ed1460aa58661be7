#pragma once

// Conversions between a request's flat vector batch and the engine's lists
// of columns.

#include <cstddef>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "json/shapes.hpp"

namespace talvo::capi {

// One vector per column of the batch, copied.
std::vector<std::vector<Complex>> batch_columns(const json::ComplexBatch& batch);

// The columns as one batch, in order.
json::ComplexBatch joined_batch(std::span<const std::vector<Complex>> columns);

// `count` zero vectors of length `length`; the caller checked that they can
// be held.
json::ComplexBatch zeroed_batch(std::size_t count, std::size_t length);

}  // namespace talvo::capi
