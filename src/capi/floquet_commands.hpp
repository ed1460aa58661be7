#pragma once

// Periodic drives from the host: staged time grids, the analysis of a drive
// given as steps of operator expressions, and of a given propagator.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "dynamics/floquet.hpp"

namespace talvo::capi {

// "time_grid" of a staged drive.
CommandResult floquet_time_grid_command(const command::FloquetTimeGrid& request);
// "floquet_analysis": steps evaluated and checked in order, then the drive
// analysed in the requested format.
CommandResult analyze_floquet_command(const command::AnalyzeFloquet& request);
// "floquet_analysis" of an explicit propagator.
CommandResult analyze_floquet_unitary_command(const command::AnalyzeFloquetUnitary& request);

// The "floquet_analysis" answer; consumes the analysis.
FloquetAnalysisResult command_floquet_analysis(FloquetAnalysis analysis, StorageFormat format);

}  // namespace talvo::capi
