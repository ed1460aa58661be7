#pragma once

// The commands whose main input is one operator expression.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// "operator" in the requested format.
CommandResult evaluate_operator_expression_command(const command::EvaluateOperatorExpression& request);
// "model": the operator, in the requested format, registered as a
// basis-independent operator model without components.
CommandResult create_operator_expression_model_command(const command::CreateOperatorExpressionModel& request);
// "vectors": A x for each vector, the whole batch checked first.
CommandResult apply_operator_expression_command(const command::ApplyOperatorExpression& request);
// "operator_summary": shape, diagonal, trace (square only), stored entries.
CommandResult inspect_operator_expression_command(const command::InspectOperatorExpression& request);
// "eigensystem" of the dense diagonalisation.
CommandResult eigh_operator_expression_command(const command::EighOperatorExpression& request);
// "eigensystem" of the partial solver, in the requested format.
CommandResult eigsh_operator_expression_command(const command::EigshOperatorExpression& request);
// "vectors": exp(c A) v for a nonempty batch, spread over worker threads.
CommandResult expm_operator_expression_command(const command::ExpmOperatorExpression& request);

}  // namespace talvo::capi
