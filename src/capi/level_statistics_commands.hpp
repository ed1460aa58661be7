#pragma once

// Analyses of a spectrum the host supplies: the adjacent-gap ratio of a
// sorted spectrum and diagonal-ensemble statistics in a given eigenbasis.

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// "statistic": the mean adjacent-gap ratio (null when a gap is zero).
CommandResult mean_level_spacing_command(const command::MeanLevelSpacing& request);

// "diagonal_ensemble": probability columns formed first, then the observable
// evaluated, then the whole problem checked and analysed column by column.
CommandResult analyze_diagonal_ensemble_command(const command::AnalyzeDiagonalEnsemble& request);

}  // namespace talvo::capi
