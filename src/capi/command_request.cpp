/*
 * Turns command text into a CommandRequest through one plain function, and holds the compiled
 * reader template that units including the header link against.
 */
#include "capi/command_request.hpp"

// The one instantiation of the command reader.
template talvo::capi::CommandRequest talvo::json::read_request<talvo::capi::CommandRequest>(std::string_view,
                                                                                            std::string_view);

namespace talvo::capi {

CommandRequest read_command_request(std::string_view text, std::string_view error_prefix) {
  return json::read_request<CommandRequest>(text, error_prefix);
}

}  // namespace talvo::capi
