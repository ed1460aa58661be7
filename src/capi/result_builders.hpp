#pragma once

// The results that many commands share: an eigen-solve as "eigensystem", an
// operator as "operator" and a batch of vectors as "vectors". They take what
// they are given and move the numbers unchanged.

#include <cstdint>
#include <vector>

#include "capi/command_result.hpp"
#include "capi/string_enums.hpp"
#include "operator/operator.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::capi {

// Eigenvectors travel only when asked for; the dimension is the caller's.
EigensystemResult command_eigensystem(std::uint64_t dimension, Eigensystem eigen, bool include_eigenvectors);

// Every entry the operator reports, row by row; `format` names the storage
// the operator was built in.
OperatorResult command_operator_value(const Operator& op, StorageFormat format);

// The dimension is the first vector's length, or the fallback for an empty
// batch.
VectorsResult command_vectors_with_dimension(std::uint64_t fallback_dimension, ComplexBatch batch);

// The trajectory of an empty batch: the times, each with no state.
TrajectoryResult empty_trajectory(std::uint64_t dimension, const std::vector<double>& times);

}  // namespace talvo::capi
