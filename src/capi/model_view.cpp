/*
 * Flattens a registered model's variant into a kind, a dimension and borrowed pointers, so that
 * handlers can branch on the kind without visiting the variant. Nothing is copied, so the model
 * must outlive its view. Pointers that a variant does not use stay null.
 */
#include "capi/model_view.hpp"

#include "capi/registered_model.hpp"
#include "core/overloaded.hpp"

namespace talvo::capi {

ModelView packed_term_view(const EdModel<PackedBasis>& model) {
  ModelView view;
  view.kind = ModelKind::PackedTerm;
  view.dimension = model.basis().len();
  view.packed = &model;
  return view;
}

ModelView model_view(const RegisteredModel& model) {
  ModelView view;
  view.dimension = model.dimension();
  // The packed term branch replaces the whole view, dimension included; the others keep the
  // dimension set above. A sector's dimension is therefore what the registered model reports, not
  // the length of its parent's basis.
  std::visit(Overloaded{
                 [&](const EdModel<PackedBasis>& m) { view = packed_term_view(m); },
                 [&](const EdModel<WidePackedBasis>& m) {
                   view.kind = ModelKind::WideTerm;
                   view.wide = &m;
                 },
                 [&](const PackedOperatorModel& m) {
                   view.kind = ModelKind::Operator;
                   view.operator_model = &m;
                 },
                 [&](const RegisteredProjectedBasisModel<PackedBasis>& s) {
                   view.kind = ModelKind::PackedSector;
                   view.packed = &s.parent;
                   view.operator_model = &s.inner;
                   view.sector_projector = &s.basis_projector;
                 },
                 [&](const RegisteredProjectedBasisModel<WidePackedBasis>& s) {
                   view.kind = ModelKind::WideSector;
                   view.wide = &s.parent;
                   view.operator_model = &s.inner;
                   view.sector_projector = &s.basis_projector;
                 },
             },
             model.value());
  return view;
}

}  // namespace talvo::capi
