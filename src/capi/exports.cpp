// The six exports. Every JSON export takes the same road: null tests, the
// UTF-8 test, reading with the export's prefix, the work and the envelope,
// all inside one containment frame, then the hand-over of the answer.

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

#include "capi/command_plans.hpp"
#include "capi/command_request.hpp"
#include "capi/dispatch.hpp"
#include "capi/drive_evolution.hpp"
#include "capi/export_requests.hpp"
#include "capi/exports.hpp"
#include "capi/one_shot_solve.hpp"
#include "capi/user_basis_registration.hpp"
#include "core/allocation_failure.hpp"
#include "core/memory_limits.hpp"
#include "core/thread_resources.hpp"
#include "core/allocator_limits.hpp"
#include "error/talvo_error.hpp"
#include "error/utf8_check.hpp"
#include "json/answer_allowance.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

constexpr std::string_view kNullRequest = R"({"status":"error","error":"request pointer is null"})";
constexpr std::string_view kNullDrive = R"({"status":"error","error":"drive callback is null"})";
constexpr std::string_view kNullOperator = R"({"status":"error","error":"user operator callback is null"})";
constexpr std::string_view kNullSymmetries =
    R"({"status":"error","error":"user symmetry callback array is null"})";
constexpr std::string_view kPanicked = R"({"status":"error","error":"internal error: the binding panicked"})";
// Memory that ran out, or a container asked for more than it can hold, in
// spite of the size checks before allocating.
constexpr std::string_view kTooLarge =
    R"({"status":"error","error":"unsupported backend: the request is too large to hold"})";
constexpr std::string_view kNulInAnswer =
    R"({"status":"error","error":"response serialization failed: answer contains a NUL byte"})";

char* copy_answer(std::string_view bytes) noexcept {
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

std::string error_envelope(std::string_view message) {
  std::string out = R"({"status":"error","error":)";
  json::append_string(out, message);
  out += '}';
  return out;
}

std::string memory_refusal() noexcept;

// Hands the answer bytes over as one malloc'd block with a NUL appended.
// The writer escapes NUL, so a NUL here is a fault of ours: it is refused
// rather than cutting the answer short. A block that cannot be had is
// answered by the memory refusal naming it, which is short.
char* into_c_response(std::string_view bytes) noexcept {
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) bytes = kNulInAnswer;
  char* out = copy_answer(bytes);
  if (out != nullptr) return out;
  record_failed_allocation(FailedAllocation{bytes.size() + 1, available_memory_bytes()});
  out = copy_answer(memory_refusal());
  if (out == nullptr) out = copy_answer(kTooLarge);
  if (out == nullptr) std::abort();
  return out;
}

// The answer to a call that ran out of memory in spite of its plan: the
// allocation that failed and what the process could still allocate then.
std::string memory_refusal() noexcept {
  try {
    std::optional<FailedAllocation> failed = last_failed_allocation();
    // An allocation of a size the engine did not see (inside the C++
    // runtime or a library) is stated by the room that was left.
    if (!failed) failed = FailedAllocation{0, available_memory_bytes()};
    if (failed->bytes == 0) {
      return error_envelope(TalvoError::unsupported_backend(
                                "the request is too large to hold: an allocation failed with " +
                                std::to_string(failed->available) + " bytes left to this process; " +
                                (address_space_limited() ? "raise the address-space limit" : "free memory") +
                                " or ask for less (a smaller basis or sector, fewer vectors, a sparser format)")
                                .message());
    }
    const std::string bytes = std::to_string(failed->bytes);
    std::string message = "the request is too large to hold: an allocation of " + bytes +
                          " bytes failed with " + std::to_string(failed->available) +
                          " bytes left to this process";
    // The allocator maps a little more than it hands out, and the room left
    // may lie in pieces.
    if (failed->available >= failed->bytes) message += ", too few for the mapping that would hold it";
    message += address_space_limited() ? "; raise the address-space limit by at least " + bytes +
                                             " bytes or ask for less (a smaller basis or sector, fewer "
                                             "vectors, a sparser format)"
                                       : "; free memory or ask for less (a smaller basis or sector, fewer "
                                         "vectors, a sparser format)";
    return error_envelope(TalvoError::unsupported_backend(message).message());
  } catch (...) {
    return std::string(kTooLarge);
  }
}

// The answer to a call on a thread whose storage for the loaded libraries'
// thread-local variables cannot be had.
std::string thread_storage_refusal() noexcept {
  try {
    const std::string bytes = std::to_string(unclaimed_thread_storage_bytes());
    return error_envelope(TalvoError::unsupported_backend(
                              "the calling thread's storage of " + bytes +
                              " bytes for the loaded libraries cannot be allocated, more than the " +
                              std::to_string(available_memory_bytes()) +
                              " bytes this process may still allocate; raise the memory limit by at least " +
                              bytes + " bytes")
                              .message());
  } catch (...) {
    return std::string(kTooLarge);
  }
}

// The answer to a call that the system refused a resource (a thread, a
// lock) in spite of its plan.
std::string resource_refusal(const std::system_error& error) noexcept {
  try {
    return error_envelope(TalvoError::unsupported_backend(
                              std::string("the system refused a resource (") + error.what() +
                              "); this process may still allocate " +
                              std::to_string(available_memory_bytes()) + " bytes")
                              .message());
  } catch (...) {
    return std::string(kTooLarge);
  }
}

// The road of a request. `work` reads the text and answers the success
// envelope's bytes; `fixed` is the answer of a failed callback null test.
template <class Work>
char* answer(const char* request, std::string_view fixed, Work&& work) noexcept {
  if (request == nullptr) return into_c_response(kNullRequest);
  if (!fixed.empty()) return into_c_response(fixed);
  std::string bytes;
  json::reset_admitted_answer_text();
  forget_failed_allocation();
  // The calling thread's share of the loaded libraries' thread-local
  // storage, which the C library would otherwise allocate (or fail to, and
  // end the process) at its first use deep inside the work.
  if (!claim_thread_resources()) return into_c_response(thread_storage_refusal());
  const AllocatorUnderLimit allocator;
  try {
    const std::string_view text(request);
    if (std::optional<std::string> fault = utf8_error_description(text)) {
      bytes = R"({"status":"error","error":"request is not UTF-8: )" + *fault + "\"}";
    } else {
      try {
        bytes = work(text);
      } catch (const TalvoError& error) {
        bytes = error_envelope(error.message());
      }
    }
  } catch (const std::bad_alloc&) {
    return into_c_response(memory_refusal());
  } catch (const std::system_error& error) {
    return into_c_response(resource_refusal(error));
  } catch (const std::length_error&) {
    // A container asked for more than it can hold: memory too, of a size
    // past counting.
    forget_failed_allocation();
    return into_c_response(memory_refusal());
  } catch (...) {
    return into_c_response(kPanicked);
  }
  return into_c_response(bytes);
}

template <class State, class Operator, class NextState, class PreCheck, class Symmetry, class Build>
char* register_user_basis(const char* request, Operator op, NextState next_state, PreCheck pre_check,
                          const Symmetry* symmetries, std::size_t symmetry_count, std::string_view prefix,
                          Build build) {
  std::string_view fixed;
  if (op == nullptr) {
    fixed = kNullOperator;
  } else if (symmetry_count != 0 && symmetries == nullptr) {
    fixed = kNullSymmetries;
  }
  return answer(request, fixed, [&](std::string_view text) {
    const auto record = json::read_request<UserBasisRegistrationRequest<State>>(text, prefix);
    judge_plan(record);
    return json::ok_response(
        CommandResult(build(record, op, next_state, pre_check, symmetries, symmetry_count)));
  });
}

}  // namespace

// Exposed for the tests of the containment frame.
char* answer_with(const char* request, std::string (*work)(std::string_view)) noexcept {
  return answer(request, {}, work);
}

}  // namespace talvo::capi

using namespace talvo;
using namespace talvo::capi;

extern "C" TALVO_EXPORT char* talvo_run_json(const char* request) {
  return answer(request, {}, [](std::string_view text) -> std::string {
    auto record = json::read_request<SolveRequest>(text, "invalid binding request: ");
    return json::ok_response(with_solve_check_advice(true, [&] {
      judge_plan(record);
      return run_one_shot_solve(std::move(record));
    }));
  });
}

extern "C" TALVO_EXPORT char* talvo_command_json(const char* request) {
  return answer(request, {}, [](std::string_view text) {
    return json::ok_response(execute_command(read_command_request(text, "invalid binding command: ")));
  });
}

extern "C" TALVO_EXPORT char* talvo_evolve_model_with_drive_json(const char* request,
                                                                 talvo_drive_callback drive,
                                                                 void* user_data) {
  return answer(request, drive == nullptr ? kNullDrive : std::string_view{}, [&](std::string_view text) {
    const auto record = json::read_request<DriveEvolutionRequest>(text, "invalid drive evolution request: ");
    judge_plan(record);
    return json::ok_response(CommandResult(execute_drive_evolution(record, drive, user_data)));
  });
}

extern "C" TALVO_EXPORT char* talvo_register_user_basis_32_json(
    const char* request, talvo_user_operator_callback_32 op, talvo_next_state_callback_32 next_state,
    talvo_pre_check_callback_32 pre_check, const talvo_user_symmetry_callback_32* symmetries,
    size_t symmetry_count) {
  return register_user_basis<std::uint32_t>(
      request, op, next_state, pre_check, symmetries, symmetry_count,
      "invalid 32-bit user-basis registration request: ", build_user_basis_32);
}

extern "C" TALVO_EXPORT char* talvo_register_user_basis_64_json(
    const char* request, talvo_user_operator_callback_64 op, talvo_next_state_callback_64 next_state,
    talvo_pre_check_callback_64 pre_check, const talvo_user_symmetry_callback_64* symmetries,
    size_t symmetry_count) {
  return register_user_basis<std::uint64_t>(
      request, op, next_state, pre_check, symmetries, symmetry_count,
      "invalid 64-bit user-basis registration request: ", build_user_basis_64);
}

extern "C" TALVO_EXPORT void talvo_string_free(char* text) { std::free(text); }
