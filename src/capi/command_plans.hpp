#pragma once

// The plan of every command (command_plan.hpp): one overload a request
// record. Each judges the faults its request decides, throwing the first,
// and returns the memory the command will hold at its peak; the caller
// judges the plan before it runs the handler.

#include <concepts>
#include <cstdint>

#include "capi/command_plan.hpp"
#include "capi/command_request.hpp"
#include "capi/export_requests.hpp"

namespace talvo::capi {

// Solves, materialisation, application, measurement and projection of
// registered models, and the driven evolution (plan_model_operations.cpp).
CommandPlan plan_command(const command::MaterializeModel& request);
CommandPlan plan_command(const command::ProjectOperatorModel& request);
CommandPlan plan_command(const command::MaterializeTermsModel& request);
CommandPlan plan_command(const command::MaterializeComponentModel& request);
CommandPlan plan_command(const command::ApplyModel& request);
CommandPlan plan_command(const command::MatrixElementsModel& request);
CommandPlan plan_command(const command::MeasureModel& request);
CommandPlan plan_command(const command::AnalyzeSubsystemModel& request);
CommandPlan plan_command(const command::ApplyTermsModel& request);
CommandPlan plan_command(const command::ProjectorModel& request);
CommandPlan plan_command(const command::ApplyProjectorModel& request);
CommandPlan plan_command(const command::ApplyTermsBetweenModels& request);
CommandPlan plan_command(const command::EighModel& request);
CommandPlan plan_command(const command::EigshModel& request);
CommandPlan plan_command(const command::EvolveModel& request);
CommandPlan plan_command(const DriveEvolutionRequest& request);

// Bases, term models, one-shot requests (a basis and terms with the work
// on them), basis plans and user bases (plan_bases.cpp).
CommandPlan plan_command(const command::Materialize& request);
CommandPlan plan_command(const command::Eigh& request);
CommandPlan plan_command(const command::Eigsh& request);
CommandPlan plan_command(const SolveRequest& request);
CommandPlan plan_command(const command::DescribeBasis& request);
CommandPlan plan_command(const command::BitwiseStates& request);
CommandPlan plan_command(const command::CreateModel& request);
CommandPlan plan_command(const command::CreateBasisPlan& request);
CommandPlan plan_command(const command::ReduceStatesPlan& request);
CommandPlan plan_command(const command::MaterializeBasisPlan& request);
CommandPlan plan_command(const command::BraKetTermsPlan& request);
CommandPlan plan_command(const command::BraKetTermsModel& request);
CommandPlan plan_command(const command::ReduceStatesModel& request);
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint32_t>& request);
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint64_t>& request);

// Operator, block and archive models, operator expressions, Lanczos
// decompositions, exponential actions, Floquet and spectral statistics
// (plan_operator_commands.cpp).
CommandPlan plan_command(const command::CreateOperatorModel& request);
CommandPlan plan_command(const command::CreateProjectedBlockModel& request);
CommandPlan plan_command(const command::CreateBlockModel& request);
CommandPlan plan_command(const command::DescribeModel& request);
CommandPlan plan_command(const command::LoadOperatorArchive& request);
CommandPlan plan_command(const command::SaveOperatorArchive& request);
CommandPlan plan_command(const command::EvaluateOperatorExpression& request);
CommandPlan plan_command(const command::CreateOperatorExpressionModel& request);
CommandPlan plan_command(const command::ApplyOperatorExpression& request);
CommandPlan plan_command(const command::InspectOperatorExpression& request);
CommandPlan plan_command(const command::ExpmOperatorExpression& request);
CommandPlan plan_command(const command::EighOperatorExpression& request);
CommandPlan plan_command(const command::EigshOperatorExpression& request);
CommandPlan plan_command(const command::LanczosOperator& request);
CommandPlan plan_command(const command::LanczosCombine& request);
CommandPlan plan_command(const command::LanczosExponential& request);
CommandPlan plan_command(const command::LanczosThermal& request);
CommandPlan plan_command(const command::ExportLanczosBasis& request);
CommandPlan plan_command(const command::CreateExpmAction& request);
CommandPlan plan_command(const command::ApplyExpmAction& request);
CommandPlan plan_command(const command::FloquetTimeGrid& request);
CommandPlan plan_command(const command::AnalyzeFloquet& request);
CommandPlan plan_command(const command::AnalyzeFloquetUnitary& request);
CommandPlan plan_command(const command::MeanLevelSpacing& request);
CommandPlan plan_command(const command::AnalyzeDiagonalEnsemble& request);

// Releases hold nothing (command_plan.cpp).
CommandPlan plan_command(const command::ReleaseModel& request);
CommandPlan plan_command(const command::ReleaseLanczos& request);
CommandPlan plan_command(const command::ReleaseExpmAction& request);
CommandPlan plan_command(const command::ReleaseBasisPlan& request);
CommandPlan plan_command(const command::ReleaseUserBasis& request);

// A request record that has a plan.
template <class Request>
concept PlannedRequest = requires(const Request& request) {
  { plan_command(request) } -> std::same_as<CommandPlan>;
};

// Clears the state-count refusal that sizing a basis kept back
// (size_basis), before a plan is made.
void begin_plan() noexcept;
// Throws the refusal kept back, if any, with the change that fits both its
// list and `plan`.
void refuse_kept_state_count(const CommandPlan& plan);
// Judges `plan` before the refusal kept back: a plan that does not fit is
// refused with its own advice; one that fits leaves the basis's refusal
// standing.
void judge_planned(const CommandPlan& plan);

// Judges the plan of a request: its faults are thrown by `plan_command`, its
// peak memory by `CommandPlan::judge`.
template <PlannedRequest Request>
void judge_plan(const Request& request) {
  begin_plan();
  judge_planned(plan_command(request));
}

}  // namespace talvo::capi
