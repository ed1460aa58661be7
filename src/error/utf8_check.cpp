/*
 * Words the fault that first_utf8_fault reports as message text, choosing between two forms by
 * whether the bytes merely ended too early.
 */
#include "error/utf8_check.hpp"

#include "core/utf8.hpp"

namespace talvo {

std::optional<std::string> utf8_error_description(std::string_view bytes) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

}  // namespace talvo
