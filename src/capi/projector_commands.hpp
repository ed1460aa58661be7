#pragma once

// The projector between a source model's basis and a parent model's basis:
// built by the pair of model variants, returned as an explicit matrix or
// used to lift and project vectors.

#include <cmath>
#include <cstdint>
#include <vector>

#include "capi/command_result.hpp"
#include "capi/model_view.hpp"
#include "capi/string_enums.hpp"
#include "operator/basis_projector.hpp"
#include "operator/operator.hpp"

namespace talvo::capi {

// Isometry tolerance of every projector built from sector columns.
inline constexpr double kSectorProjectorTolerance = 1e-10;

// The projector of a matrix-valued sector's `count` columns into a basis of
// `rows` states, from the columns' entries already placed at the parent's
// positions (entries at one position summed), checked to be isometric. A
// parent that holds none of the sector's states (another particle sector),
// or whose states meet every column with overlaps that cancel (a momentum
// sector the representation does not reach), gives the zero projector, as
// between one-dimensional sectors that share no state; one that holds only
// part of the sector fails the isometry check.
inline BasisProjector sector_projector_from(std::uint64_t rows, std::uint64_t count,
                                            std::vector<Triplet> entries) {
  const auto zero = [&] {
    return BasisProjector::from_columns(rows, std::vector<BasisProjector::Column>(count));
  };
  if (entries.empty()) return zero();
  const Operator op = Operator::from_triplets(rows, count, std::move(entries), MatrixFormat::Csc);
  std::vector<double> weight(count, 0.0);
  for (const Triplet& t : op.triplets()) weight[t.col] += std::norm(t.value);
  bool outside = true;
  for (double w : weight) outside = outside && std::sqrt(w) <= kSectorProjectorTolerance;
  if (outside) return zero();
  return BasisProjector::from_operator(op, kSectorProjectorTolerance);
}

// The projector of a matrix-valued sector into a term model's basis: each
// column's (state, amplitude) pairs placed at the states' positions in
// `parent` (sector_projector_from).
template <typename Columns, typename Basis>
BasisProjector sector_projector_to(const Columns& columns, const Basis& parent) {
  std::vector<Triplet> entries;
  std::uint64_t column = 0;
  for (const auto& pairs : columns) {
    for (const auto& [state, amplitude] : pairs)
      if (const auto at = parent.find(state)) entries.push_back(Triplet{*at, column, amplitude});
    ++column;
  }
  return sector_projector_from(parent.len(), column, std::move(entries));
}

// The refusals of the variant pairs, in this order, judged from the kinds
// alone: InvalidOptions for an operator model as the source, a sector source
// with `embedding`, an operator model as the parent, then for a pair of
// different state storage (or a sector as the parent).
inline void refuse_projector_pair(const ModelView& source, const ModelView& parent, bool embedding) {
  const auto operator_refusal = [] {
    return TalvoError::invalid_options("basis-independent operator models do not define basis projectors");
  };
  if (source.kind == ModelKind::Operator) throw operator_refusal();
  if (source.sector() && embedding) {
    throw TalvoError::invalid_options(
        "matrix-representation sectors require an isometric projector, not a one-hot embedding");
  }
  if (parent.kind == ModelKind::Operator) throw operator_refusal();
  const bool packed_pair = (source.kind == ModelKind::PackedTerm || source.kind == ModelKind::PackedSector) &&
                           parent.kind == ModelKind::PackedTerm;
  const bool wide_pair = (source.kind == ModelKind::WideTerm || source.kind == ModelKind::WideSector) &&
                         parent.kind == ModelKind::WideTerm;
  if (!packed_pair && !wide_pair) {
    throw TalvoError::invalid_options(
        "basis projectors require source and parent models with the same state storage");
  }
}

// The rules of the variant pairs for everything but a sector source
// (refuse_projector_pair); term models of one storage give their projector
// or embedding. A sector source with a term parent of its storage is
// answered by `sector` (called with the parent).
template <typename PackedSector, typename WideSector>
BasisProjector model_projector(const ModelView& source, const ModelView& parent, bool embedding,
                               PackedSector&& packed_sector, WideSector&& wide_sector) {
  refuse_projector_pair(source, parent, embedding);
  if (source.kind == ModelKind::PackedTerm && parent.kind == ModelKind::PackedTerm) {
    return embedding ? source.packed->embedding_to(*parent.packed)
                     : source.packed->projector_to(*parent.packed);
  }
  if (source.kind == ModelKind::WideTerm && parent.kind == ModelKind::WideTerm) {
    return embedding ? source.wide->embedding_to(*parent.wide) : source.wide->projector_to(*parent.wide);
  }
  if (source.kind == ModelKind::PackedSector && parent.kind == ModelKind::PackedTerm) {
    return packed_sector(*parent.packed);
  }
  return wide_sector(*parent.wide);
}

// "projector_model": shape (n, k), format "csc", the stored entries column
// by column (not re-sorted by row).
OperatorResult projector_operator_result(const BasisProjector& projector);

// "apply_projector_model": P x of each vector ("lift") or P^H y
// ("project"); an empty batch reports n when lifting and k when projecting.
VectorsResult apply_projector(const BasisProjector& projector, const json::ComplexBatch& vectors,
                              ProjectorActionRequest action);

}  // namespace talvo::capi
