#include "json/record.hpp"

namespace talvo::json {

std::string failure_text(std::string_view text, const Failure& failure) {
  if (failure.end == kNoPosition) return failure.text + failure.remedy;
  return failure.text + position_suffix(text, failure.end) + failure.remedy;
}

void check_syntax(std::string_view text) {
  Parser p(text);
  try {
    p.skip_value();
    p.skip_ws();
    if (!p.at_end()) p.syntax_error("trailing characters", p.pos());
  } catch (const Failure& failure) {
    throw TalvoError::invalid_options(failure_text(text, failure));
  }
}

}  // namespace talvo::json
