// The six exports. Every JSON export takes the same road: null tests, the
// UTF-8 test, reading with the export's prefix, the work and the envelope,
// all inside one containment frame, then the hand-over of the answer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

#include "capi/command_plan.hpp"
#include "capi/command_plans.hpp"
#include "capi/command_request.hpp"
#include "capi/dispatch.hpp"
#include "capi/drive_evolution.hpp"
#include "capi/export_requests.hpp"
#include "capi/exports.hpp"
#include "capi/one_shot_solve.hpp"
#include "capi/user_basis_registration.hpp"
#include "core/address_space.hpp"
#include "core/checked_arithmetic.hpp"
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

// The answer of a call whose answer, and then a short refusal naming its
// size, could not be allocated: held here from the start, so handing it over
// needs no memory at all, and talvo_string_free knows it and keeps it. (Not
// const: answers are handed out as char*.)
char unheld_answer[] =
    R"({"status":"error","error":"unsupported backend: the answer cannot be handed over: this process )"
    R"(could not allocate even a short text for it; free memory or raise the address-space limit"})";

char* copy_answer(std::string_view bytes) noexcept {
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

// Hands the answer bytes over as one malloc'd block with a NUL appended.
// The writer escapes NUL, so a NUL here is a fault of ours: it is refused
// rather than cutting the answer short. An answer that cannot be copied is
// refused with its size, in a text composed without the heap; where not
// even that can be copied, the fixed unheld answer stands in.
char* into_c_response(std::string_view bytes) noexcept {
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) bytes = kNulInAnswer;
  if (char* out = copy_answer(bytes)) return out;
  char refusal[320];
  const int length = std::snprintf(
      refusal, sizeof refusal,
      R"({"status":"error","error":"unsupported backend: the answer of %zu bytes cannot be handed over: )"
      R"(an allocation of that size failed with %llu bytes left to this process; free memory or raise the )"
      R"(address-space limit, or ask for less"})",
      bytes.size() + 1, static_cast<unsigned long long>(available_memory_bytes()));
  if (length > 0 && static_cast<std::size_t>(length) < sizeof refusal) {
    if (char* out = copy_answer(std::string_view(refusal, static_cast<std::size_t>(length)))) return out;
  }
  return unheld_answer;
}

std::string error_envelope(std::string_view message) {
  std::string out = R"({"status":"error","error":)";
  json::append_string(out, message);
  out += '}';
  return out;
}

// Hands over the text `compose` makes, or `fixed` where making it fails
// (the memory it needs is not there either).
template <class Compose>
char* composed_answer(Compose&& compose, std::string_view fixed) noexcept {
  try {
    const std::string text = compose();
    return into_c_response(text);
  } catch (...) {
    return into_c_response(fixed);
  }
}

// The answer to a call that ran out of memory in spite of its plan: the
// allocation that failed and what the process could still allocate then.
std::string memory_refusal() {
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
  // Raised by this much, the call has room for the allocation that failed
  // beside all its plan counted (which it held, in part, when it failed),
  // with a margin: followed at once, it answers.
  const std::uint64_t plan = last_judged_peak();
  const std::string raise =
      std::to_string(saturating_add(saturating_add(failed->bytes, plan), advice_margin(saturating_add(failed->bytes, plan))));
  std::string message = "the request is too large to hold: an allocation of " + bytes +
                        " bytes failed with " + std::to_string(failed->available) +
                        " bytes left to this process";
  // The allocator maps a little more than it hands out, and the room left
  // may lie in pieces.
  if (failed->available >= failed->bytes) message += ", too few for the mapping that would hold it";
  message += address_space_limited() ? "; raise the address-space limit by at least " + raise +
                                           " bytes or ask for less (a smaller basis or sector, fewer "
                                           "vectors, a sparser format)"
                                     : "; free memory or ask for less (a smaller basis or sector, fewer "
                                       "vectors, a sparser format)";
  return error_envelope(TalvoError::unsupported_backend(message).message());
}

// The answer to a call on a thread whose storage for the loaded libraries'
// thread-local variables cannot be had.
std::string thread_storage_refusal() {
  const std::string bytes = std::to_string(unclaimed_thread_storage_bytes());
  return error_envelope(TalvoError::unsupported_backend(
                            "the calling thread's storage of " + bytes +
                            " bytes for the loaded libraries cannot be allocated, more than the " +
                            std::to_string(available_memory_bytes()) +
                            " bytes this process may still allocate; raise the memory limit by at least " + bytes +
                            " bytes")
                            .message());
}

// The answer to a call that the system refused a resource (a thread, a
// lock) in spite of its plan.
std::string resource_refusal(const std::system_error& error) {
  return error_envelope(TalvoError::unsupported_backend(std::string("the system refused a resource (") +
                                                        error.what() + "); this process may still allocate " +
                                                        std::to_string(available_memory_bytes()) + " bytes")
                            .message());
}

// The road of a request. `work` reads the text and answers the success
// envelope's bytes; `fixed` is the answer of a failed callback null test.
template <class Work>
char* answer(const char* request, std::string_view fixed, Work&& work) noexcept {
  if (request == nullptr) return into_c_response(kNullRequest);
  if (!fixed.empty()) return into_c_response(fixed);
  std::string bytes;
  json::reset_admitted_answer_text();
  reset_spare_room();
  forget_failed_allocation();
  // The calling thread's share of the loaded libraries' thread-local
  // storage, which the C library would otherwise allocate (or fail to, and
  // end the process) at its first use deep inside the work.
  if (!claim_thread_resources()) return composed_answer(thread_storage_refusal, kTooLarge);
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
    return composed_answer(memory_refusal, kTooLarge);
  } catch (const std::system_error& error) {
    return composed_answer([&] { return resource_refusal(error); }, kTooLarge);
  } catch (const std::length_error&) {
    // A container asked for more than it can hold: memory too, of a size
    // past counting.
    forget_failed_allocation();
    return composed_answer(memory_refusal, kTooLarge);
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

extern "C" TALVO_EXPORT void talvo_string_free(char* text) {
  if (text != unheld_answer) std::free(text);
}
