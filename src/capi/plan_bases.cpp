#include "capi/command_plans.hpp"

namespace talvo::capi {

CommandPlan plan_command(const command::Materialize& /*request*/) { return {}; }
CommandPlan plan_command(const command::Eigh& /*request*/) { return {}; }
CommandPlan plan_command(const command::Eigsh& /*request*/) { return {}; }
CommandPlan plan_command(const SolveRequest& /*request*/) { return {}; }
CommandPlan plan_command(const command::DescribeBasis& /*request*/) { return {}; }
CommandPlan plan_command(const command::BitwiseStates& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::CreateBasisPlan& /*request*/) { return {}; }
CommandPlan plan_command(const command::ReduceStatesPlan& /*request*/) { return {}; }
CommandPlan plan_command(const command::MaterializeBasisPlan& /*request*/) { return {}; }
CommandPlan plan_command(const command::BraKetTermsPlan& /*request*/) { return {}; }
CommandPlan plan_command(const command::BraKetTermsModel& /*request*/) { return {}; }
CommandPlan plan_command(const command::ReduceStatesModel& /*request*/) { return {}; }
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint32_t>& /*request*/) { return {}; }
CommandPlan plan_command(const UserBasisRegistrationRequest<std::uint64_t>& /*request*/) { return {}; }

}  // namespace talvo::capi
