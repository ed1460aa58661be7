#include "capi/command_plans.hpp"

namespace talvo::capi {

CommandPlan plan_command(const command::MaterializeModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ProjectOperatorModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::MaterializeTermsModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::MaterializeComponentModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::MatrixElementsModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::MeasureModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::AnalyzeSubsystemModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyTermsModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ProjectorModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyProjectorModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyTermsBetweenModels& /*request*/) { return {}; }
CommandPlan plan_command(const command::EighModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::EigshModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::EvolveModel& /*request*/) { return {}; }
CommandPlan plan_command(const DriveEvolutionRequest& /*request*/) { return {}; }

}  // namespace talvo::capi
