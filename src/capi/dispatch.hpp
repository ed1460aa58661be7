#pragma once

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"

namespace talvo::capi {

// Runs one command: its operation selects the handler, which takes the
// request's fields. A handler's failure is thrown unchanged.
CommandResult execute_command(CommandRequest request);

}  // namespace talvo::capi
