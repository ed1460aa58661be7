#include "capi/projector_commands.hpp"

#include <optional>

#include "capi/batch_columns.hpp"
#include "capi/projector_cache.hpp"
#include "capi/registered_model.hpp"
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
  const std::vector<std::vector<Complex>> batch = batch_columns(vectors);
  const bool lift = action == ProjectorActionRequest::Lift;
  const std::vector<std::vector<Complex>> outputs =
      lift ? projector.lift_batch(batch) : projector.project_batch(batch);
  return command_vectors_with_dimension(lift ? projector.parent_dimension() : projector.reduced_dimension(),
                                        joined_batch(outputs));
}

std::shared_ptr<const BasisProjector> cached_projector(std::string_view source_handle,
                                                       std::string_view parent_handle, bool embedding) {
  return cached_projector_with(
      source_handle, parent_handle, embedding,
      [embedding](const RegisteredModel& source, const RegisteredModel& parent) {
        return model_projector(
            model_view(source), model_view(parent), embedding,
            [&](const EdModel<PackedBasis>& target) {
              return sector_projector_to(std::get<RegisteredProjectedBasisModel<PackedBasis>>(source).columns,
                                         target.basis());
            },
            [&](const EdModel<WidePackedBasis>& target) {
              return sector_projector_to(
                  std::get<RegisteredProjectedBasisModel<WidePackedBasis>>(source).columns, target.basis());
            });
      });
}

}  // namespace talvo::capi
