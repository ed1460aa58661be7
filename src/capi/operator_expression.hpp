#pragma once

// The evaluator of operator expressions: a request tree becomes one csc
// operator, depth first and left operand first, so the first failing leaf or
// node in that order decides the error. A registered model is held only
// while its operator is materialised. The tree's depth is bounded by the
// request reader's nesting limit, which keeps the recursion shallow.

#include "capi/operator_expression_request.hpp"
#include "operator/operator.hpp"

namespace talvo::capi {

// The operator the tree names, in csc storage. Checks nothing itself: every
// failure is that of a lookup, a leaf or an algebra step, unchanged.
Operator evaluate_operator_expression(const OperatorExpressionRequest& expression);

// `op` under an action: itself, its transpose, conjugate or adjoint.
Operator apply_operator_action(Operator op, OperatorActionRequest action);

}  // namespace talvo::capi
