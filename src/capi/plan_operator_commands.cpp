#include "capi/command_plans.hpp"

namespace talvo::capi {

CommandPlan plan_command(const command::CreateOperatorModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateProjectedBlockModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateBlockModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::DescribeModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::LoadOperatorArchive& /*request*/) { return {}; }
CommandPlan plan_command(const command::SaveOperatorArchive& /*request*/) { return {}; }
CommandPlan plan_command(const command::EvaluateOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateOperatorExpressionModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::InspectOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::ExpmOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::EighOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::EigshOperatorExpression& /*request*/) { return {}; }
CommandPlan plan_command(const command::LanczosOperator& /*request*/) { return {}; }
CommandPlan plan_command(const command::LanczosCombine& /*request*/) { return {}; }
CommandPlan plan_command(const command::LanczosExponential& /*request*/) { return {}; }
CommandPlan plan_command(const command::LanczosThermal& /*request*/) { return {}; }
CommandPlan plan_command(const command::ExportLanczosBasis& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateExpmAction& /*request*/) { return {}; }
CommandPlan plan_command(const command::ApplyExpmAction& /*request*/) { return {}; }
CommandPlan plan_command(const command::FloquetTimeGrid& /*request*/) { return {}; }
CommandPlan plan_command(const command::AnalyzeFloquet& /*request*/) { return {}; }
CommandPlan plan_command(const command::AnalyzeFloquetUnitary& /*request*/) { return {}; }
CommandPlan plan_command(const command::MeanLevelSpacing& /*request*/) { return {}; }
CommandPlan plan_command(const command::AnalyzeDiagonalEnsemble& /*request*/) { return {}; }

}  // namespace talvo::capi
