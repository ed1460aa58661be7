#include "json/record.hpp"

namespace talvo::json {

std::string failure_text(std::string_view text, const Failure& failure) {
  if (failure.end == kNoPosition) return failure.text;
  return failure.text + position_suffix(text, failure.end);
}

}  // namespace talvo::json
