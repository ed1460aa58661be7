#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// The failure statuses a host callback may answer with a meaning of its own:
// 1 to 255. Any other nonzero status still fails the call, but the message
// does not show it: it is what a callback answers when it failed without
// returning (a ctypes callback that raises answers an undefined value).
inline constexpr std::int32_t kMaxCallbackStatus = 255;

inline bool defined_callback_status(std::int32_t status) noexcept {
  return status >= 1 && status <= kMaxCallbackStatus;
}

// "status S" for a defined failure status, else "status outside 1 to 255".
inline std::string callback_status_text(std::int32_t status) {
  return defined_callback_status(status) ? "status " + std::to_string(status) : "status outside 1 to 255";
}

// What a message adds after a failed callback's status: nothing for a
// defined status, else what the status means and what to do.
inline std::string callback_status_note(std::int32_t status) {
  if (defined_callback_status(status)) return {};
  return ": the callback failed without a status of its own (a ctypes callback that raises answers an "
         "undefined value); catch failures inside the callback and return a status from 1 to 255";
}

}  // namespace talvo
