#include "capi/operator_expression.hpp"

#include <utility>
#include <variant>

#include "capi/matrix_from_request.hpp"
#include "capi/model_leaf.hpp"
#include "capi/registered_model.hpp"

namespace talvo::capi {
namespace {

Operator evaluate(const OperatorExpressionRequest& expression);

Operator evaluate_node(const ModelExpressionRequest& leaf) {
  return apply_operator_action(model_leaf_operator(leaf.handle, leaf.parameters, MatrixFormat::Csc),
                               leaf.action);
}

// Compressed storage keeps a pointer per major line: a wide leaf is held by
// rows, so that one row of 10^9 columns costs two pointers, not 10^9.
Operator evaluate_node(const MatrixExpressionRequest& leaf) {
  const MatrixFormat format = leaf.matrix.shape[0] < leaf.matrix.shape[1] ? MatrixFormat::Csr : MatrixFormat::Csc;
  return apply_operator_action(matrix_from_request(leaf.matrix, format), leaf.action);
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

std::optional<Shape> shape_of(const OperatorExpressionRequest& expression);

Shape acted(Shape shape, OperatorActionRequest action) {
  const bool swapped = action == OperatorActionRequest::Transpose || action == OperatorActionRequest::Adjoint;
  return swapped ? Shape{shape.cols, shape.rows} : shape;
}

std::optional<Shape> node_shape(const ModelExpressionRequest& leaf) {
  try {
    const std::uint64_t n = registered_model(leaf.handle)->dimension();
    return Shape{n, n};
  } catch (const TalvoError&) {
    return std::nullopt;
  }
}

std::optional<Shape> node_shape(const MatrixExpressionRequest& leaf) {
  return acted(Shape{leaf.matrix.shape[0], leaf.matrix.shape[1]}, leaf.action);
}

std::optional<Shape> node_shape(const ScaleExpressionRequest& node) { return shape_of(*node.operand); }

std::optional<Shape> node_shape(const TransformExpressionRequest& node) {
  const std::optional<Shape> operand = shape_of(*node.operand);
  if (!operand) return std::nullopt;
  return acted(*operand, node.action);
}

std::optional<Shape> node_shape(const BinaryExpressionRequest& node) {
  const std::optional<Shape> left = shape_of(*node.left);
  const std::optional<Shape> right = shape_of(*node.right);
  if (!left || !right) return std::nullopt;
  if (node.operation != AlgebraOperationRequest::Product) {
    if (*left != *right) return std::nullopt;
    return left;
  }
  if (left->cols != right->rows) return std::nullopt;
  return Shape{left->rows, right->cols};
}

std::optional<Shape> shape_of(const OperatorExpressionRequest& expression) {
  return std::visit([](const auto& node) { return node_shape(node); },
                    static_cast<const OperatorExpressionRequest::variant&>(expression));
}

}  // namespace

void require_square_expression(const OperatorExpressionRequest& expression, const char* refusal) {
  const std::optional<Shape> shape = shape_of(expression);
  if (shape && shape->rows != shape->cols) throw TalvoError::dimension_mismatch(refusal);
}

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
  Operator op = evaluate(expression);
  if (op.rows() == op.cols() && op.format() != MatrixFormat::Csc) return op.converted(MatrixFormat::Csc);
  return op;
}

}  // namespace talvo::capi
