/*
 * Applies one operator to every vector of a batch in its normal, transposed, conjugated or adjoint
 * form. The action fixes the input and output lengths once, and each vector's length is checked
 * just before that vector is used.
 */
#include "interop/operator_action.hpp"

#include <string>

#include "error/talvo_error.hpp"

namespace talvo::interop {

void require_action_input_length(std::uint64_t needed, std::size_t got) {
  if (got != needed) {
    throw TalvoError::dimension_mismatch("operator action needs input length " + std::to_string(needed) +
                                         ", got " + std::to_string(got));
  }
}

std::vector<std::vector<Complex>> apply_operator_batch(const LinearOperator& op,
                                                       const std::vector<std::vector<Complex>>& vectors,
                                                       OperatorAction action) {
  const Shape shape = op.shape();
  // For an operator with 2 rows and 3 columns, Normal and Conjugate take length 3 and give length
  // 2, while the other two take 2 and give 3.
  const bool forward = action == OperatorAction::Normal || action == OperatorAction::Conjugate;
  const std::uint64_t in_len = forward ? shape.cols : shape.rows;
  const std::uint64_t out_len = forward ? shape.rows : shape.cols;
  std::vector<std::vector<Complex>> outputs;
  outputs.reserve(vectors.size());
  std::vector<Complex> conjugated;
  for (const std::vector<Complex>& x : vectors) {
    require_action_input_length(in_len, x.size());
    std::vector<Complex> y(out_len, Complex(0.0, 0.0));
    switch (action) {
      case OperatorAction::Normal:
        op.apply(x, y);
        break;
      case OperatorAction::Transpose:
        op.apply_transpose(x, y);
        break;
      case OperatorAction::Conjugate:
        // The caller's vectors are const, so the conjugated input goes into a scratch buffer that
        // is reused from one vector to the next.
        conjugated.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) conjugated[i] = std::conj(x[i]);
        op.apply(conjugated, y);
        for (Complex& v : y) v = std::conj(v);
        break;
      case OperatorAction::Adjoint:
        op.apply_adjoint(x, y);
        break;
    }
    outputs.push_back(std::move(y));
  }
  return outputs;
}

}  // namespace talvo::interop
