#pragma once

// The commands that solve, materialise, apply, measure and project models,
// each taking its request record from the dispatcher. Registered forms look
// their handles up before any other field is used.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

CommandResult run_command(command::Materialize& request);
CommandResult run_command(command::Eigh& request);
CommandResult run_command(command::Eigsh& request);
CommandResult run_command(command::MaterializeModel& request);
CommandResult run_command(command::ProjectOperatorModel& request);
CommandResult run_command(command::MaterializeTermsModel& request);
CommandResult run_command(command::MaterializeComponentModel& request);
CommandResult run_command(command::ApplyModel& request);
CommandResult run_command(command::MatrixElementsModel& request);
CommandResult run_command(command::MeasureModel& request);
CommandResult run_command(command::AnalyzeSubsystemModel& request);
CommandResult run_command(command::ApplyTermsModel& request);
CommandResult run_command(command::ProjectorModel& request);
CommandResult run_command(command::ApplyProjectorModel& request);
CommandResult run_command(command::ApplyTermsBetweenModels& request);
CommandResult run_command(command::EighModel& request);
CommandResult run_command(command::EigshModel& request);
CommandResult run_command(command::EvolveModel& request);

}  // namespace talvo::capi
