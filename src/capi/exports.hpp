#pragma once

#include <string>
#include <string_view>

namespace talvo::capi {

// The common road of the JSON exports with `work` in place of an export's
// reading and work: it answers the success envelope's bytes or throws.
char* answer_with(const char* request, std::string (*work)(std::string_view)) noexcept;

}  // namespace talvo::capi
