/*
 * Turns a basis projector into command results and supplies the build step that the projector
 * cache runs on a miss. cached_projector passes a callback to cached_projector_with, which calls
 * it with the two models it found; model_projector then picks the rule for that pair of model
 * kinds. Term models project directly, while a sector source has its columns placed in the target
 * basis entry by entry. The finished projector is either listed as a matrix or applied to a batch
 * of vectors.
 */
#include "capi/projector_commands.hpp"

#include <optional>

#include "capi/batch_columns.hpp"
#include "capi/projector_cache.hpp"
#include "capi/registered_model.hpp"
#include "capi/result_builders.hpp"
#include "error/talvo_error.hpp"
#include "operator/basis_overlap.hpp"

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
  // The output dimension is passed explicitly because an empty batch has no vector to read it
  // from.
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
              // The sector's columns, over its chain, located in the
              // target's own encoding (a symmetry-reduced target included).
              const auto& sector = std::get<RegisteredProjectedBasisModel<PackedBasis>>(source);
              // States are looked up below by their encoded value, so the encodings must be known
              // to agree first.
              require_chain_encoding(sector.parent.basis(), target.basis());
              std::vector<Triplet> entries;
              std::uint64_t column = 0;
              for (const auto& pairs : sector.columns) {
                for (const auto& [state, amplitude] : pairs) {
                  const auto at = parent_amplitude(target.basis(), state);
                  if (!at) continue;  // outside the target: no overlap
                  // Each entry is the target vector's conjugated amplitude times the column's. Two
                  // chain states landing on one row with amplitudes 1/sqrt(2) on both sides give
                  // 0.5 + 0.5 = 1 once entries are summed.
                  entries.push_back(Triplet{at->first, column, std::conj(at->second) * amplitude});
                }
                // Advances even when no state of the column was found, so the projector keeps one
                // column per sector column.
                ++column;
              }
              return sector_projector_from(target.basis().len(), column, std::move(entries));
            },
            [&](const EdModel<WidePackedBasis>& target) {
              return sector_projector_to(
                  std::get<RegisteredProjectedBasisModel<WidePackedBasis>>(source).columns, target.basis());
            });
      });
}

}  // namespace talvo::capi
