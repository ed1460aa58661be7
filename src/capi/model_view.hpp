#pragma once

// What the command handlers act on in a registered model, by its variant:
// the term model (packed or wide states), the basis-independent operator
// model, or, for a matrix-valued sector, the inner operator model with the
// parent term model and the sector's projector. Views borrow from the
// registered value, which the caller holds for the whole command.

#include <cstdint>

#include "basis/packed_basis.hpp"
#include "basis/wide_packed_basis.hpp"
#include "interop/ed_model.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/basis_projector.hpp"

namespace talvo::capi {

struct RegisteredModel;

// The five variants of a registered model, in their order.
enum class ModelKind : std::uint8_t { PackedTerm, WideTerm, Operator, PackedSector, WideSector };

struct ModelView {
  ModelKind kind = ModelKind::Operator;
  std::uint64_t dimension = 0;
  // The term model itself (PackedTerm, WideTerm) or a sector's parent model.
  const EdModel<PackedBasis>* packed = nullptr;
  const EdModel<WidePackedBasis>* wide = nullptr;
  // The operator model (Operator) or a sector's inner model.
  const PackedOperatorModel* operator_model = nullptr;
  // A sector's columns over its parent basis.
  const BasisProjector* sector_projector = nullptr;

  bool term_model() const noexcept { return kind == ModelKind::PackedTerm || kind == ModelKind::WideTerm; }
  bool sector() const noexcept { return kind == ModelKind::PackedSector || kind == ModelKind::WideSector; }
};

ModelView model_view(const RegisteredModel& model);
// The view of a packed term model that is not itself registered (the basis
// an operator model's term components were built on).
ModelView packed_term_view(const EdModel<PackedBasis>& model);

}  // namespace talvo::capi
