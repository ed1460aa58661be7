#pragma once

// The evaluator of operator expressions: a request tree becomes one
// operator, depth first and left operand first, so the first failing leaf or
// node in that order decides the error. A registered model is held only
// while its operator is materialised. The tree's depth is bounded by the
// request reader's nesting limit, which keeps the recursion shallow.

#include <optional>

#include "capi/model_leaf.hpp"
#include "capi/operator_expression_request.hpp"
#include "operator/operator.hpp"

namespace talvo::capi {

// The operator the tree names: in csc storage when square; a non-square one
// may be held by rows (a wide matrix leaf is), so that its storage does not
// grow with a declared width. Checks nothing itself: every failure is that
// of a lookup, a leaf or an algebra step, unchanged.
Operator evaluate_operator_expression(const OperatorExpressionRequest& expression);

// The same operator with what is zero in it decided relative to its own
// scale rather than in absolute terms: each leaf, scale, sum and product
// is formed scaled by a power of two to order one, so that an entry is
// left out where it is at most 2^-52 of the largest of what it is formed
// from (a matrix, the operands of a sum or product), and the result is
// scaled back exactly, its entries kept however small. s A keeps A's
// entries times s for every s whose products stay within the double range;
// an overflowing entry is refused as a non-finite one. For analyses whose
// answers do not depend on the operator's units (the Floquet analysis of
// a step s H over t / s).
Operator evaluate_operator_expression_at_own_scale(const OperatorExpressionRequest& expression);

// DimensionMismatch `refusal` when the shape of the operator the tree names,
// as the request decides it (matrix shapes, the dimensions of registered
// models, actions, sums and products), is not square: a command that needs a
// square operator refuses so before any operand is built. Nothing is
// refused when a model cannot be looked up or two shapes do not combine:
// evaluation then refuses as it does.
void require_square_expression(const OperatorExpressionRequest& expression, const char* refusal);

// What `evaluate_operator_expression` holds, after the faults the request
// and the registered models decide are thrown, in evaluation order (depth
// first, left operand first): a handle that names no model, a matrix leaf's
// entries and declared shape (check_matrix_request), a sum or product whose
// operands' shapes do not combine (the texts of Operator::combine and
// Operator::product). Leaves count their stored entries or bounds
// (model_leaf_estimate), sums the sum of their operands'; a product's
// entries are estimated as the left operand's times the right operand's
// mean entries per row, which is no bound. Nothing is built.
OperatorEstimate judge_operator_expression(const OperatorExpressionRequest& expression);
// The same count judging nothing: none when a model cannot be looked up or
// two shapes do not combine (evaluation then refuses as it does).
std::optional<OperatorEstimate> estimate_operator_expression(const OperatorExpressionRequest& expression);

// `op` under an action: itself, its transpose, conjugate or adjoint. A
// transpose or adjoint is held by rows when it is wide, by columns
// otherwise, so that it holds a pointer per line of its short side (a
// compressed operand held the other way is only copied).
Operator apply_operator_action(Operator op, OperatorActionRequest action);

}  // namespace talvo::capi
