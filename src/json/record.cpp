#include "json/record.hpp"

namespace talvo::json {

std::string failure_text(std::string_view text, const Failure& failure) {
  // A remedy answers a wrong value or a missing field, not a syntax fault
  // met while the wrong value was being described.
  const bool answered = failure.text.starts_with("invalid type: ") || failure.text.starts_with("missing field `");
  const std::string_view remedy = answered ? std::string_view(failure.remedy) : std::string_view();
  if (failure.end == kNoPosition) return failure.text + std::string(remedy);
  return failure.text + position_suffix(text, failure.end) + std::string(remedy);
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
