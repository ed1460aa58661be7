#include "capi/projector_commands.hpp"

#include <optional>

#include "capi/request_values.hpp"
#include "capi/result_builders.hpp"
#include "error/talvo_error.hpp"

namespace talvo::capi {

OperatorResult projector_operator_result(const BasisProjector& projector) {
  std::optional<std::vector<Triplet>> stored = projector.stored_triplets();
  if (!stored) throw TalvoError::internal_state("projector has no sparse entries");
  OperatorResult out;
  out.shape = {projector.parent_dimension(), projector.reduced_dimension()};
  out.format = StorageFormat::Csc;
  out.entries.reserve(stored->size());
  for (const Triplet& t : *stored) out.entries.push_back(MatrixEntry{t.row, t.col, t.value});
  return out;
}

VectorsResult apply_projector(const BasisProjector& projector, const json::ComplexBatch& vectors,
                              ProjectorActionRequest action) {
  const std::vector<std::vector<Complex>> batch = complex_vectors(vectors);
  const bool lift = action == ProjectorActionRequest::Lift;
  const std::vector<std::vector<Complex>> outputs = lift ? projector.lift_batch(batch) : projector.project_batch(batch);
  return command_vectors_with_dimension(lift ? projector.parent_dimension() : projector.reduced_dimension(),
                                        complex_batch(outputs));
}

}  // namespace talvo::capi
