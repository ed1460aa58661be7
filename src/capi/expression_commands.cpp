#include "capi/expression_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi/batch_columns.hpp"
#include "capi/expm_action_commands.hpp"
#include "capi/operator_expression.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "capi/scaled_products.hpp"
#include "capi/solver_request.hpp"
#include "core/memory_limits.hpp"
#include "core/order_one_scale.hpp"
#include "dynamics/expm_multiply_parallel.hpp"
#include "solve/dense_eigensolver.hpp"
#include "solve/eigsh.hpp"

namespace talvo::capi {

CommandResult evaluate_operator_expression_command(const command::EvaluateOperatorExpression& request) {
  const Operator op = evaluate_operator_expression(request.expression);
  // The answer lists the entries, which csc and csr hold alike: a wide
  // operator is not turned into columns for it.
  const MatrixFormat format = to_matrix_format(request.format);
  const auto compressed = [](MatrixFormat f) { return f == MatrixFormat::Csc || f == MatrixFormat::Csr; };
  if (compressed(format) && compressed(op.format())) return command_operator_value(op, request.format);
  return command_operator_value(op.converted(format), request.format);
}

// The plans of these commands (plan_operator_commands.cpp) judge what their
// requests decide first: square expressions, solver settings, the inputs'
// lengths and the batch sizes.

CommandResult create_operator_expression_model_command(
    const command::CreateOperatorExpressionModel& request) {
  Operator op = evaluate_operator_expression(request.expression).converted(to_matrix_format(request.format));
  return register_model(RegisteredModel(PackedOperatorModel::make(std::move(op))));
}

CommandResult apply_operator_expression_command(const command::ApplyOperatorExpression& request) {
  // An empty batch is answered without the operator (the plan judged the
  // expression).
  if (request.vectors.size() == 0)
    return command_vectors_with_dimension(judge_operator_expression(request.expression).shape.rows, {});
  const Operator op = evaluate_operator_expression(request.expression);
  const ComplexBatch& in = request.vectors;
  const auto rows = static_cast<std::size_t>(op.rows());
  std::uint64_t total = 0;
  if (!holdable_product(in.size(), rows, sizeof(Complex), total)) {
    throw TalvoError::dimension_mismatch("operator expression outputs of " + std::to_string(in.size()) +
                                         " vectors of length " + std::to_string(rows) +
                                         " are too large to hold");
  }
  ComplexBatch out = zeroed_batch(in.size(), rows);
  for (std::size_t j = 0; j < in.size(); ++j) {
    const std::span<Complex> product(out.values.data() + out.offsets[j], rows);
    op.apply(in.vector(j), product);
    if (all_finite(product)) continue;
    // A product that overflowed as given is formed again at order-one size
    // (the vector times a power of two, exact) and scaled back where it can
    // be written.
    std::vector<Complex> scaled(in.vector(j).begin(), in.vector(j).end());
    const int shift = order_one_scaling_exponent(scaled);
    scale_by_power_of_two(scaled, -shift);
    op.apply(scaled, product);
    scale_back_or_refuse("vector " + std::to_string(j), product, shift, "scale the vector down");
  }
  return command_vectors_with_dimension(rows, std::move(out));
}

CommandResult inspect_operator_expression_command(const command::InspectOperatorExpression& request) {
  const Operator op = evaluate_operator_expression(request.expression);
  OperatorSummaryResult out;
  out.shape = {op.rows(), op.cols()};
  out.diagonal = op.diagonal();
  if (op.rows() == op.cols()) out.trace = op.trace();
  out.nonzeros = op.nnz();
  return out;
}

CommandResult eigh_operator_expression_command(const command::EighOperatorExpression& request) {
  const Operator op = evaluate_operator_expression(request.expression);
  return command_eigensystem(op.rows(), solve::eigh_with_options(op, request.eigenvectors),
                             request.eigenvectors);
}

CommandResult eigsh_operator_expression_command(const command::EigshOperatorExpression& request) {
  const Operator op =
      evaluate_operator_expression(request.expression).converted(to_matrix_format(request.format));
  const EigshOptions options = eigsh_options(request.solver);
  Eigensystem eigen = request.solver.initial_vector
                          ? solve::eigsh_with_initial(op, options, *request.solver.initial_vector)
                          : solve::eigsh(op, options);
  return command_eigensystem(op.rows(), std::move(eigen), request.solver.eigenvectors);
}

CommandResult expm_operator_expression_command(const command::ExpmOperatorExpression& request) {
  // An empty batch is answered without the operator (the plan judged the
  // expression and the controls).
  if (request.vectors.size() == 0)
    return command_vectors_with_dimension(judge_operator_expression(request.expression).shape.rows, {});
  auto op = std::make_shared<const Operator>(evaluate_operator_expression(request.expression));
  const ExpmMultiplyParallel plan = ExpmMultiplyParallel::make(
      std::move(op), request.max_degree, request.max_substeps, request.coefficient, request.tolerance);
  // The plan judged the batch and its columns' lengths.
  return command_vectors_with_dimension(plan.shape().rows,
                                        apply_expm_batch(plan, request.threads, request.vectors));
}

}  // namespace talvo::capi
