#pragma once

#include <cstdint>
#include <vector>

#include "operator/linear_operator.hpp"

namespace talvo {

// How an operator A of shape (rows, cols) acts on each vector of a batch; the
// codes are those of the request's "normal", "transpose", "conjugate" and
// "adjoint".
enum class OperatorAction : std::uint8_t {
  Normal,     // y = A x, x of length cols
  Transpose,  // y = A^T x, x of length rows
  Conjugate,  // y = conj(A) x = conj(A conj(x)), x of length cols
  Adjoint,    // y = A^H x, x of length rows
};

namespace interop {

// One output per input vector, in input order. DimensionMismatch "operator
// action needs input length {}, got {}" for a vector of the wrong length;
// the first error ends the batch.
// DimensionMismatch "operator action needs input length {needed}, got {got}"
// unless they agree.
void require_action_input_length(std::uint64_t needed, std::size_t got);

std::vector<std::vector<Complex>> apply_operator_batch(const LinearOperator& op,
                                                       const std::vector<std::vector<Complex>>& vectors,
                                                       OperatorAction action);

}  // namespace interop
}  // namespace talvo
