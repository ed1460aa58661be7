#include "capi/operator_expression.hpp"

#include <utility>
#include <variant>

#include "capi/matrix_from_request.hpp"
#include "capi/model_leaf.hpp"

namespace talvo::capi {
namespace {

Operator evaluate(const OperatorExpressionRequest& expression);

Operator evaluate_node(const ModelExpressionRequest& leaf) {
  return apply_operator_action(model_leaf_operator(leaf.handle, leaf.parameters, MatrixFormat::Csc),
                               leaf.action);
}

Operator evaluate_node(const MatrixExpressionRequest& leaf) {
  return apply_operator_action(matrix_from_request(leaf.matrix, MatrixFormat::Csc), leaf.action);
}

Operator evaluate_node(const ScaleExpressionRequest& node) {
  return evaluate(*node.operand).scaled(node.coefficient);
}

Operator evaluate_node(const TransformExpressionRequest& node) {
  return apply_operator_action(evaluate(*node.operand), node.action);
}

Operator evaluate_node(const BinaryExpressionRequest& node) {
  // The left operand completes (or fails) before the right one is looked at.
  const Operator left = evaluate(*node.left);
  const Operator right = evaluate(*node.right);
  switch (node.operation) {
    case AlgebraOperationRequest::Add:
      return left.add(right);
    case AlgebraOperationRequest::Subtract:
      return left.subtract(right);
    case AlgebraOperationRequest::Product:
      break;
  }
  return left.product(right);
}

Operator evaluate(const OperatorExpressionRequest& expression) {
  return std::visit([](const auto& node) { return evaluate_node(node); },
                    static_cast<const OperatorExpressionRequest::variant&>(expression));
}

}  // namespace

Operator apply_operator_action(Operator op, OperatorActionRequest action) {
  switch (action) {
    case OperatorActionRequest::Normal:
      return op;
    case OperatorActionRequest::Transpose:
      return op.transpose();
    case OperatorActionRequest::Conjugate:
      return op.conjugated();
    case OperatorActionRequest::Adjoint:
      break;
  }
  return op.adjoint();
}

Operator evaluate_operator_expression(const OperatorExpressionRequest& expression) {
  return evaluate(expression);
}

}  // namespace talvo::capi
