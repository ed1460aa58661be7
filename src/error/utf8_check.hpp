#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// Nothing when `bytes` is valid UTF-8; otherwise the description of the first
// fault: "invalid utf-8 sequence of {n} bytes from index {i}" when a bad
// sequence starts at byte i (n is the length of its maximal valid prefix, at
// least 1), or "incomplete utf-8 byte sequence from index {i}" when the text
// ends inside a sequence that was valid so far.
std::optional<std::string> utf8_error_description(std::string_view bytes);

}  // namespace talvo
