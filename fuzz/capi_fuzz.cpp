// libFuzzer harness for the command and one-shot solve exports: every input
// is answered with one JSON object with "status" first, without a crash, a
// hang or a leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "talvo/talvo.h"

namespace {

// Reading the envelope parses the whole answer (unknown keys are skipped).
struct Envelope {
  std::string status;
  static constexpr auto json_fields() {
    using namespace talvo::json;
    return record<Envelope>("Envelope", field<&Envelope::status>("status", Required));
  }
};

void check_answer(char* answer) {
  if (answer == nullptr) std::abort();
  const std::string_view text(answer);
  if (!text.starts_with(R"({"status":")")) std::abort();
  try {
    (void)talvo::json::read_request<Envelope>(text);
  } catch (const talvo::TalvoError&) {
    std::abort();
  }
  talvo_string_free(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The exports read up to the first NUL.
  const std::string request(reinterpret_cast<const char*>(data), size);
  check_answer(talvo_command_json(request.c_str()));
  check_answer(talvo_run_json(request.c_str()));
  return 0;
}
