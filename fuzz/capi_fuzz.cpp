// libFuzzer harness for the command and one-shot solve exports: every input
// is answered with one JSON object with "status" first, without a crash, a
// hang or a leak. Whatever an input registers is released again, so the
// registries do not grow over a run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The release command for the handle that an answer registers, if any.
std::optional<std::string> release_request(std::string_view text) {
  constexpr std::string_view kPrefix = R"({"status":"ok","result":{"kind":")";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::string_view kind = text.substr(0, text.find('"'));
  static constexpr std::pair<std::string_view, std::string_view> kReleases[] = {
      {"model", "release_model"},          {"archived_model", "release_model"},
      {"lanczos", "release_lanczos"},      {"expm_plan", "release_expm_action"},
      {"basis_plan", "release_basis_plan"}, {"user_basis", "release_user_basis"},
  };
  for (const auto& [registered, release] : kReleases) {
    if (kind != registered) continue;
    constexpr std::string_view kKey = R"("handle":")";
    const std::size_t at = text.find(kKey);
    if (at == std::string_view::npos) std::abort();
    const std::string_view rest = text.substr(at + kKey.size());
    const std::string_view handle = rest.substr(0, rest.find('"'));
    return R"({"operation":")" + std::string(release) + R"(","handle":")" + std::string(handle) + R"("})";
  }
  return std::nullopt;
}

void check_envelope(std::string_view text) {
  if (!text.starts_with(R"({"status":")")) std::abort();
  try {
    (void)talvo::json::read_request<Envelope>(text);
  } catch (const talvo::TalvoError&) {
    std::abort();
  }
}

void check_answer(char* answer) {
  if (answer == nullptr) std::abort();
  const std::string_view text(answer);
  check_envelope(text);
  const std::optional<std::string> release = release_request(text);
  talvo_string_free(answer);
  if (release) {
    char* released = talvo_command_json(release->c_str());
    if (released == nullptr) std::abort();
    if (!std::string_view(released).starts_with(R"({"status":"ok","result":{"kind":"released")")) std::abort();
    talvo_string_free(released);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The exports read up to the first NUL.
  const std::string request(reinterpret_cast<const char*>(data), size);
  check_answer(talvo_command_json(request.c_str()));
  check_answer(talvo_run_json(request.c_str()));
  return 0;
}
