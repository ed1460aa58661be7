// libFuzzer harness for the JSON reader: every input must end in a value or
// a TalvoError, never in a crash, a hang or an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capi/analysis_requests.hpp"
#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"
#include "json/record.hpp"
#include "json/test_records.hpp"

namespace {

template <class T>
void read_as(std::string_view text) {
  try {
    const T value = talvo::json::read_request<T>(text);
    // What was read can be written and read back.
    (void)talvo::json::read_request<T>(talvo::json::write_value(value));
  } catch (const talvo::TalvoError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace talvo::json::testing;
  try {
    talvo::json::check_syntax(text);
  } catch (const talvo::TalvoError&) {}
  read_as<Command>(text);
  read_as<Solve>(text);
  read_as<Solver>(text);
  read_as<Ints>(text);
  namespace capi = talvo::capi;
  read_as<capi::SolveRequest>(text);
  read_as<capi::DriveEvolutionRequest>(text);
  read_as<capi::UserBasis32RegistrationRequest>(text);
  read_as<capi::OperatorExpressionRequest>(text);
  read_as<capi::ThermalObservableRequest>(text);
  read_as<capi::NoncommutingGroupRequest>(text);
  read_as<capi::CommandResult>(text);
  return 0;
}
