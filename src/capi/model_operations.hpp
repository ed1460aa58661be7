#pragma once

// The commands that solve, materialise, apply, measure and project models,
// each taking its request record from the dispatcher. Registered forms look
// their handles up before any other field is used.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo {
class PackedBasis;
template <typename Basis>
class EdModel;
}  // namespace talvo

namespace talvo::capi {

struct RegisteredModel;

CommandResult run_model_operation(command::Materialize& request);
CommandResult run_model_operation(command::Eigh& request);
CommandResult run_model_operation(command::Eigsh& request);
CommandResult run_model_operation(command::MaterializeModel& request);
CommandResult run_model_operation(command::ProjectOperatorModel& request);
CommandResult run_model_operation(command::MaterializeTermsModel& request);
CommandResult run_model_operation(command::MaterializeComponentModel& request);
CommandResult run_model_operation(command::ApplyModel& request);
CommandResult run_model_operation(command::MatrixElementsModel& request);
CommandResult run_model_operation(command::MeasureModel& request);
CommandResult run_model_operation(command::AnalyzeSubsystemModel& request);
CommandResult run_model_operation(command::ApplyTermsModel& request);
CommandResult run_model_operation(command::ProjectorModel& request);
CommandResult run_model_operation(command::ApplyProjectorModel& request);
CommandResult run_model_operation(command::ApplyTermsBetweenModels& request);
CommandResult run_model_operation(command::EighModel& request);
CommandResult run_model_operation(command::EigshModel& request);
CommandResult run_model_operation(command::EvolveModel& request);

// Whether a subsystem analysis reads its source as its own operator-model
// parent (the same registered model); InvalidOptions for an operator model
// otherwise on either side, or one whose term components index a sector
// basis.
bool own_operator_parent(const RegisteredModel& source, const RegisteredModel& parent);
// The term model through which an operator model analysed as its own
// parent reads its vectors: that of the basis its term components were built
// on, when that basis holds every product state of its sites in another
// order (PackedOperatorModel::reordered_basis). Null when its vectors are
// product-space vectors, and for any other model.
const EdModel<PackedBasis>* own_parent_basis(const RegisteredModel& parent);

// The requests that one of the overloads above runs.
template <class Request>
concept ModelOperationRequest = requires(Request& request) {
  run_model_operation(request);
};

}  // namespace talvo::capi
