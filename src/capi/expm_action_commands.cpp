/*
 * Prepares a matrix exponential action from a registered model and applies it to batches of
 * vectors. Creation fixes the operator, its parameters, the coefficient and the tolerance, and
 * stores the result in the registry; applying needs just the returned handle, the vectors and an
 * optional thread count, so one preparation serves many batches.
 */
#include "capi/expm_action_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "capi/batch_columns.hpp"
#include "capi/model_leaf.hpp"
#include "capi/prepared_expm_action.hpp"
#include "capi/registry.hpp"
#include "capi/request_limits.hpp"
#include "capi/result_builders.hpp"

namespace talvo::capi {

ComplexBatch apply_expm_batch(const ExpmMultiplyParallel& action, std::optional<std::size_t> threads,
                              const ComplexBatch& vectors) {
  // The batch size takes part in choosing the worker count.
  const CpuRuntime runtime = CpuRuntime::make(worker_threads(threads, vectors.size()));
  const std::vector<std::vector<Complex>> columns = batch_columns(vectors);
  return joined_batch(action.apply_batch_with_runtime(runtime, columns));
}

CommandResult create_expm_action_command(const command::CreateExpmAction& request) {
  auto op = std::make_shared<const Operator>(
      model_leaf_operator(request.handle, request.parameters, MatrixFormat::Csr));
  // Read before op is moved into the action below, which leaves the pointer null.
  const std::uint64_t rows = op->rows();
  auto prepared = std::make_shared<const PreparedExpmAction>(PreparedExpmAction{ExpmMultiplyParallel::make(
      std::move(op), request.max_degree, request.max_substeps, request.coefficient, request.tolerance)});
  ExpmPlanResult out;
  out.handle = handle_text(HandleKind::Expm, expm_registry().insert(std::move(prepared)));
  out.dimension = rows;
  return out;
}

CommandResult apply_expm_action_command(const command::ApplyExpmAction& request) {
  const auto prepared = expm_registry().lookup(request.expm_handle);
  // The dimension comes from the action, not the vectors, so it is known even for an empty batch.
  return command_vectors_with_dimension(prepared->action.shape().rows,
                                        apply_expm_batch(prepared->action, request.threads, request.vectors));
}

}  // namespace talvo::capi
