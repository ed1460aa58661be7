/*
 * Checks the C entry points by the exact text they answer: null arguments, requests that cannot be
 * read, handle texts, releases, exceptions thrown inside a handler and memory that runs out.
 * Requests go in as JSON text, and the returned buffer is copied and then freed through
 * talvo_string_free. Several tests put objects straight into the process-wide registries or create
 * them through an export, then address them by the handle text. Whole answers are compared
 * wherever possible, so a change of wording in the engine shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capi/exports.hpp"
#include "capi/registry.hpp"
#include "cost_guards.hpp"
#include "error/talvo_error.hpp"
#include "solve/lanczos_ritz.hpp"
#include "talvo/talvo.h"
#include "cost_guards.hpp"

namespace talvo::capi {
namespace {

// Takes an answer, frees it and returns its bytes.
std::string take(char* answer) {
  // The check does not stop the test, since a function returning a value cannot use ASSERT; a null
  // answer is reported and carries on as an empty string.
  EXPECT_NE(answer, nullptr);
  std::string out = answer ? answer : "";
  talvo_string_free(answer);
  return out;
}

// The view need not end in a NUL, so it is copied into a string before c_str() is taken. A request
// with a NUL inside would reach the engine cut off at that byte.
std::string command(std::string_view request) {
  return take(talvo_command_json(std::string(request).c_str()));
}

// The message is inserted as it stands, without escaping. Callers write quotes and backslashes in
// their JSON-escaped form, which is why the expected texts below contain \" inside raw strings.
std::string failure(std::string_view message) {
  return R"({"status":"error","error":")" + std::string(message) + "\"}";
}

// These two stand in for host callbacks so that the pointer checks pass. They write no result and
// report status 0; the tests here use them for registration and for requests that fail while being
// read.
int32_t operator_32(talvo_user_operator_result_32*, char, int32_t, int32_t, const uint32_t*) { return 0; }
int32_t drive(void*, double*, size_t, double) { return 0; }

TEST(Exports, FixedAnswersOfNullArguments) {
  const std::string null_request = R"({"status":"error","error":"request pointer is null"})";
  // The length is checked separately from the text: 27 bytes up to the message, 23 for the message
  // and 2 to close it make 52.
  ASSERT_EQ(null_request.size(), 52u);
  EXPECT_EQ(take(talvo_run_json(nullptr)), null_request);
  EXPECT_EQ(take(talvo_command_json(nullptr)), null_request);
  EXPECT_EQ(take(talvo_evolve_model_with_drive_json(nullptr, nullptr, nullptr)), null_request);
  EXPECT_EQ(take(talvo_register_user_basis_32_json(nullptr, nullptr, nullptr, nullptr, nullptr, 3)),
            null_request);
  EXPECT_EQ(take(talvo_register_user_basis_64_json(nullptr, nullptr, nullptr, nullptr, nullptr, 3)),
            null_request);

  // The request "{}" lacks every field, yet the answer names the callback: the null check has to
  // come before the request is read. The same holds for the operator and symmetry cases below.
  const std::string null_drive = take(talvo_evolve_model_with_drive_json("{}", nullptr, nullptr));
  EXPECT_EQ(null_drive, R"({"status":"error","error":"drive callback is null"})");
  EXPECT_EQ(null_drive.size(), 51u);
  const std::string null_operator =
      take(talvo_register_user_basis_64_json("{}", nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(null_operator, R"({"status":"error","error":"user operator callback is null"})");
  EXPECT_EQ(null_operator.size(), 59u);
  // A null symmetry array is refused here because the count is 2; the operator callback is given,
  // so its own check does not answer first.
  const std::string null_symmetries =
      take(talvo_register_user_basis_32_json("{}", operator_32, nullptr, nullptr, nullptr, 2));
  EXPECT_EQ(null_symmetries, R"({"status":"error","error":"user symmetry callback array is null"})");
  EXPECT_EQ(null_symmetries.size(), 65u);
  // No symmetries and no array: reading goes ahead.
  EXPECT_EQ(
      take(talvo_register_user_basis_32_json("{}", operator_32, nullptr, nullptr, nullptr, 0)),
      failure("invalid options: invalid 32-bit user-basis registration request: missing field `sites` at "
              "line 1 column 2"));
  // A null user data pointer is no error. With a real callback the call gets as far as reading,
  // where an empty array is reported as a struct with too few elements.
  EXPECT_EQ(take(talvo_evolve_model_with_drive_json("[]", drive, nullptr)),
            failure("invalid options: invalid drive evolution request: invalid length 0, expected struct "
                    "DriveEvolutionRequest with 5 elements at line 1 column 2"));
  // Hosts may release whatever they were handed, so freeing null has to do nothing.
  talvo_string_free(nullptr);
}

TEST(Exports, ReadingFailuresCarryTheExportPrefix) {
  // The two exports name their input differently, "binding command" here and "binding request"
  // below, which tells a host which entry point refused it.
  EXPECT_EQ(command(""),
            failure("invalid options: invalid binding command: EOF while parsing a value at line 1 "
                    "column 0"));
  EXPECT_EQ(take(talvo_run_json("{}")),
            failure("invalid options: invalid binding request: missing field `basis` at line 1 column 2"));
}

// A message quotes at most the first 256 bytes of a value, however long
// the value a request gives.
TEST(Exports, LongValuesAreQuotedShort) {
  // The three requests put the long value in different places: a vector given as text, a format
  // name and a local operator name. Each one is quoted by a different part of the reading code's
  // messages, and each must be shortened.
  const std::string big(100'000'000, 'x');
  const std::string requests[] = {
      R"({"operation":"evolve_model","handle":"1","vectors":[")" + big + R"("],"evolution":{"times":[1]}})",
      R"({"operation":"materialize","basis":{"kind":"spin","sites":2},"terms":[],"format":")" + big + R"("})",
      R"({"operation":"materialize","basis":{"kind":"spin","sites":2},"terms":[{"product":{"local":[")" +
          big + R"("]},"couplings":[{"coefficient":[1,0],"sites":[0]}]}]})",
  };
  for (const std::string& request : requests) {
    const std::string answer = command(request);
    EXPECT_LT(answer.size(), 800u) << answer.substr(0, 800);
    // Finding 256 x's in a row and not finding 257 fixes the cut exactly. The closing note must
    // still give the full length of the value, not the length of the quoted part.
    EXPECT_NE(answer.find(std::string(256, 'x')), std::string::npos) << answer.substr(0, 800);
    EXPECT_EQ(answer.find(std::string(257, 'x')), std::string::npos);
    EXPECT_NE(answer.find("... (100000000 bytes in all)"), std::string::npos) << answer.substr(0, 800);
  }
}

TEST(Exports, RequestsThatAreNotUtf8) {
  struct Case {
    std::string bytes;
    std::string description;
  };
  // The index counts the valid bytes before the fault: in {"a followed by FF, three bytes are
  // good, so it is 3. A sequence is "incomplete" when the input ends while it could still
  // continue, and "invalid" when a wrong byte follows. F0 9F 98 shows both: with } behind it,
  // three bytes are invalid; at the end of the text, it is incomplete.
  const std::vector<Case> cases = {
      {"{\"a\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"{\"ab\"\xC3", "incomplete utf-8 byte sequence from index 5"},
      {"0123456789\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 10"},
      {"{\xED\xA0\x80}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\xF4\x90\x80\x80}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\xE0\x80\x80}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\x80}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\xC1\xBF}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\xF5}", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"{\xF0\x9F\x98}", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"{\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command(c.bytes), failure("request is not UTF-8: " + c.description)) << c.description;
  }
}

TEST(Exports, ReleaseHandleTexts) {
  struct Case {
    std::string request;
    std::string message;
  };
  // The numbers sit at the edges of 64 bits: 18446744073709551615 is 2^64 - 1 and still parses, so
  // the lookup fails, while one more overflows and is no valid integer. "00" parses to zero and
  // gets the message about positive handles. A hint about the other kind needs a well-formed
  // handle: lanczos:2 gets one, but lanczos:01 given to release_user_basis does not.
  const std::vector<Case> cases = {
      {R"({"operation":"release_model","handle":"0"})", "model handle must be positive"},
      {R"({"operation":"release_model","handle":"-1"})", R"(model handle \"-1\" is not a positive integer)"},
      {R"({"operation":"release_model","handle":""})", R"(model handle \"\" is not a positive integer)"},
      {R"({"operation":"release_model","handle":" 1"})", R"(model handle \" 1\" is not a positive integer)"},
      {R"({"operation":"release_model","handle":"1.0"})",
       R"(model handle \"1.0\" is not a positive integer)"},
      {R"({"operation":"release_model","handle":"18446744073709551616"})",
       R"(model handle \"18446744073709551616\" is not a positive integer)"},
      {R"({"operation":"release_model","handle":"18446744073709551615"})",
       "model handle 18446744073709551615 is not registered"},
      {R"({"operation":"release_basis_plan","plan_handle":"00"})", "basis-plan handle must be positive"},
      {R"({"operation":"release_lanczos","lanczos_handle":"lanczos:"})",
       R"(Lanczos handle \"lanczos:\" is invalid)"},
      {R"({"operation":"release_lanczos","lanczos_handle":"Lanczos:1"})",
       R"(Lanczos handle \"Lanczos:1\" does not use the lanczos: prefix)"},
      {R"({"operation":"release_lanczos","lanczos_handle":"1"})",
       R"(Lanczos handle \"1\" does not use the lanczos: prefix; it is a model or basis-plan handle: )"
       "`release_model` or `release_basis_plan` releases it"},
      // A handle of another kind says what it is and which release takes it.
      {R"({"operation":"release_model","handle":"lanczos:2"})",
       R"(model handle \"lanczos:2\" is not a positive integer; it is a Lanczos handle: `release_lanczos` )"
       "releases it, and the commands' `lanczos_handle` fields take it"},
      {R"({"operation":"release_lanczos","lanczos_handle":"expm:3"})",
       R"(Lanczos handle \"expm:3\" does not use the lanczos: prefix; it is an exponential-action handle: )"
       "`release_expm_action` releases it, and `apply_expm_action` takes it"},
      {R"({"operation":"release_expm_action","expm_handle":"user:1"})",
       R"(exponential-action handle \"user:1\" does not use the expm: prefix; it is a user-basis handle: )"
       "`release_user_basis` releases it, and a `user` basis request takes it"},
      {R"({"operation":"release_user_basis","user_basis_handle":"lanczos:01"})",
       R"(user-basis handle \"lanczos:01\" does not use the user: prefix)"},
      {R"({"operation":"release_lanczos","lanczos_handle":"lanczos:0"})", "Lanczos handle must be positive"},
      {R"({"operation":"release_lanczos","lanczos_handle":"lanczos:5"})",
       "Lanczos handle lanczos:5 is not registered"},
      {R"({"operation":"release_expm_action","expm_handle":"expm:x"})",
       R"(exponential-action handle \"expm:x\" is invalid)"},
      {R"({"operation":"release_user_basis","user_basis_handle":"user:5"})",
       R"(user-basis handle \"user:5\" is not registered)"},
      // The quoted form escapes, then the envelope escapes again.
      {R"({"operation":"release_model","handle":"a\"\nb"})",
       R"(model handle \"a\\\"\\nb\" is not a positive integer)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command(c.request), failure("invalid options: " + c.message)) << c.request;
  }
}

TEST(Exports, ReleaseAnswersTheHandle) {
  // An empty decomposition is enough, because releasing looks up the registry entry and does not
  // need the numbers inside.
  const std::uint64_t lanczos =
      lanczos_registry().insert(std::make_shared<const solve::LanczosRitzDecomposition>());
  const std::string lanczos_text = "lanczos:" + std::to_string(lanczos);
  EXPECT_EQ(
      command(R"({"operation":"release_lanczos","lanczos_handle":")" + lanczos_text + "\"}"),
      R"({"status":"ok","result":{"kind":"released","handle":"lanczos:)" + std::to_string(lanczos) + "\"}}");
  // A second release of the same handle must fail, which shows that the first one really removed
  // the entry.
  EXPECT_EQ(command(R"({"operation":"release_lanczos","lanczos_handle":")" + lanczos_text + "\"}"),
            failure("invalid options: Lanczos handle " + lanczos_text + " is not registered"));

  // A user basis, registered through its export, answers with the
  // request's text unchanged.
  const std::string registered = take(talvo_register_user_basis_32_json(
      R"({"sites":2,"states_per_site":2,"allowed_ops":"z"})", operator_32, nullptr, nullptr, nullptr, 0));
  // The searched text is 15 characters long, from the quote before handle to the colon after user,
  // so at + 15 is the first digit and the next quote ends the number.
  const std::size_t at = registered.find("\"handle\":\"user:");
  ASSERT_NE(at, std::string::npos) << registered;
  const std::string number = registered.substr(at + 15, registered.find('"', at + 15) - at - 15);
  const std::string user_text = "user:" + number;
  const std::string release = R"({"operation":"release_user_basis","user_basis_handle":")" + user_text + "\"}";
  EXPECT_EQ(command(release), R"({"status":"ok","result":{"kind":"released","handle":")" + user_text + "\"}}");
  EXPECT_EQ(command(release),
            failure(R"(invalid options: user-basis handle \"user:)" + number + R"(\" is not registered)"));
}

// A handle is the text the engine answered: other spellings of a registered
// number ("01", "+1") are refused as not registered, by every registry and
// every command that reads a handle, and leave the object registered.
TEST(Exports, HandlesAreCanonicalTexts) {
  // One model, one decomposition and one user basis are registered first, so that the altered
  // spellings below carry numbers that really exist.
  const std::string model = take(talvo_command_json(
      R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[]})"));
  const std::size_t at = model.find("\"handle\":\"");
  ASSERT_NE(at, std::string::npos) << model;
  // Here the marker has no kind prefix and is 10 characters long, so the number starts at at + 10.
  const std::string number = model.substr(at + 10, model.find('"', at + 10) - at - 10);
  const std::string lanczos =
      std::to_string(lanczos_registry().insert(std::make_shared<const solve::LanczosRitzDecomposition>()));
  const std::string registered = take(talvo_register_user_basis_32_json(
      R"({"sites":2,"states_per_site":2,"allowed_ops":"z"})", operator_32, nullptr, nullptr, nullptr, 0));
  const std::size_t user_at = registered.find("\"handle\":\"user:");
  ASSERT_NE(user_at, std::string::npos) << registered;
  const std::string user = registered.substr(user_at + 15, registered.find('"', user_at + 15) - user_at - 15);
  // This is the part of the message between the two spellings. It begins by closing the quoted
  // wrong form and ends by opening the quoted right one, so each case adds the text it sent before
  // it and the canonical text after it. For model 7 sent as "07", the message quotes 07, states
  // the rule and then quotes 7.
  const std::string rule = R"(\" is not registered: handles are written without a sign or leading zeros, )"
                           R"(as the engine answers them (\")";
  struct Case {
    std::string request;
    std::string message;
  };
  // The basis-plan and exponential-action rows use number 1, which this test does not register;
  // they expect the same message, so the spelling is judged apart from any object made here. The
  // last row goes through describe_basis, which reads a handle nested in a basis request.
  const std::vector<Case> cases = {
      {R"({"operation":"describe_model","handle":"0)" + number + "\"}",
       R"(model handle \"0)" + number + rule + number + R"(\"))"},
      {R"({"operation":"describe_model","handle":"+)" + number + "\"}",
       R"(model handle \"+)" + number + rule + number + R"(\"))"},
      {R"({"operation":"release_model","handle":"00)" + number + "\"}",
       R"(model handle \"00)" + number + rule + number + R"(\"))"},
      {R"({"operation":"release_basis_plan","plan_handle":"+1"})",
       R"(basis-plan handle \"+1)" + rule + R"(1\"))"},
      {R"({"operation":"release_lanczos","lanczos_handle":"lanczos:0)" + lanczos + "\"}",
       R"(Lanczos handle \"lanczos:0)" + lanczos + rule + "lanczos:" + lanczos + R"(\"))"},
      {R"({"operation":"release_lanczos","lanczos_handle":"lanczos:+)" + lanczos + "\"}",
       R"(Lanczos handle \"lanczos:+)" + lanczos + rule + "lanczos:" + lanczos + R"(\"))"},
      {R"({"operation":"release_expm_action","expm_handle":"expm:+1"})",
       R"(exponential-action handle \"expm:+1)" + rule + R"(expm:1\"))"},
      {R"({"operation":"release_expm_action","expm_handle":"expm:01"})",
       R"(exponential-action handle \"expm:01)" + rule + R"(expm:1\"))"},
      {R"({"operation":"release_user_basis","user_basis_handle":"user:0)" + user + "\"}",
       R"(user-basis handle \"user:0)" + user + rule + "user:" + user + R"(\"))"},
      {R"({"operation":"describe_basis","basis":{"kind":"user","handle":"user:+)" + user + "\"}}",
       R"(user-basis handle \"user:+)" + user + rule + "user:" + user + R"(\"))"},
  };
  // Some of these requests are releases. If one of them accepted a wrong spelling, the object
  // would be gone and the loop after this one would fail too.
  for (const Case& c : cases) {
    EXPECT_EQ(command(c.request), failure("invalid options: " + c.message)) << c.request;
  }
  // The canonical texts still name the objects.
  for (const std::string& release :
       {R"({"operation":"release_model","handle":")" + number + "\"}",
        R"({"operation":"release_lanczos","lanczos_handle":"lanczos:)" + lanczos + "\"}",
        R"({"operation":"release_user_basis","user_basis_handle":"user:)" + user + "\"}"}) {
    EXPECT_NE(command(release).find(R"("status":"ok")"), std::string::npos) << release;
  }
}

TEST(Exports, EveryOperationReachesItsHandler) {
  // The dispatcher has no fallback: a handle that was never registered is
  // answered by the operation's own lookup.
  EXPECT_EQ(command(R"({"operation":"reduce_states_model","handle":"999999","states":[]})"),
            failure("invalid options: model handle 999999 is not registered"));
}

// A memory refusal of an allocation whose size the engine did not see: the
// room that was left, in bytes.
void expect_unsized_memory_refusal(const std::string& answer) {
  // failure() closes the JSON with a quote and a brace. Those two characters are dropped below,
  // which leaves a beginning to compare with, since the number of bytes that follows differs from
  // run to run. rfind with position 0 tests for a prefix without searching further.
  const std::string head =
      failure("unsupported backend: the request is too large to hold: an allocation failed with ");
  EXPECT_EQ(answer.rfind(head.substr(0, head.size() - 2), 0), 0u) << answer;
  EXPECT_NE(answer.find(" bytes left to this process; "), std::string::npos) << answer;
}

TEST(Exports, ContainmentFrame) {
  const std::string panicked = failure("internal error: the binding panicked");
  // Memory that runs out in spite of the checks, and a container asked for
  // more than it can hold, are memory refusals stating the room left.
  expect_unsized_memory_refusal(
      take(answer_with("{}", [](std::string_view) -> std::string { throw std::bad_alloc(); })));
  // Reserving more than max_size() throws std::length_error, not std::bad_alloc, so this covers
  // the second exception type that has to be reported as a memory refusal. Nothing is allocated.
  expect_unsized_memory_refusal(take(answer_with("{}", [](std::string_view) -> std::string {
    std::vector<double> v;
    v.reserve(v.max_size() + 1);
    return "{}";
  })));
  // An ordinary standard exception that is not a TalvoError gives the fixed text, and its own
  // message "x" does not reach the host.
  EXPECT_EQ(take(answer_with("{}", [](std::string_view) -> std::string { throw std::runtime_error("x"); })),
            panicked);
  // An int is not derived from std::exception, so this passes only if the frame also catches
  // values of arbitrary type. An exception must not leave through a C interface.
  EXPECT_EQ(take(answer_with("{}", [](std::string_view) -> std::string { throw 7; })), panicked);
  // A message with NUL, quotes and control bytes is escaped by the writer.
  const std::string answer = take(answer_with("{}", [](std::string_view) -> std::string {
    // The explicit length 6 keeps the NUL in the string; built from the literal alone, the message
    // would end after the a.
    throw TalvoError::invalid_options(std::string("a\0\"b\x01\n", 6));
  }));
  EXPECT_EQ(answer, R"({"status":"error","error":"invalid options: a\u0000\"b\u0001\n"})");
  // An answer holding a NUL is refused rather than cut short.
  EXPECT_EQ(take(answer_with("{}", [](std::string_view) { return std::string("{\"a\":\"\0\"}", 9); })),
            failure("response serialization failed: answer contains a NUL byte"));
}

// An answer whose text cannot be copied for the host is refused with its
// size, and the host's process goes on.
TEST(Exports, AnswersThatCannotBeCopiedAreRefused) {
  if (testing::kSanitized) GTEST_SKIP() << "no address-space limit can be set under the sanitizer";
  // 256 MiB, that is 268435456 bytes; the refusal names 268435457 because the copy needs a
  // terminating NUL. The limit below is what is mapped already plus one and a half times this
  // size, 384 MiB: the text fits, but text and copy together would need 512 MiB. Being static, the
  // constant can be used in the lambdas without a capture.
  static constexpr std::size_t kAnswerBytes = std::size_t{256} << 20;
  // Room for the answer's text, not for its copy beside it.
  const testing::ChildEnd large = testing::run_in_child(
      [] {
        const std::string text =
            take(answer_with("{}", [](std::string_view) { return std::string(kAnswerBytes, ' '); }));
        // The expected text is split around the number of bytes left, which cannot be known
        // beforehand.
        EXPECT_TRUE(text.starts_with(R"({"status":"error","error":"unsupported backend: the answer of 268435457 )"
                                     R"(bytes cannot be handed over: an allocation of that size failed with )"))
            << text;
        EXPECT_TRUE(text.ends_with(" bytes left to this process; free memory or raise the address-space limit, or "
                                   "ask for less\"}"))
            << text;
      },
      testing::mapped_bytes() + kAnswerBytes + kAnswerBytes / 2);
  // The limit and the checks above apply inside the child, so the parent keeps its own address
  // space and judges the child by its end code.
  EXPECT_EQ(large.code, 0) << large.how;
}

TEST(Exports, ConcurrentCommandsFromHostThreads) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run, whereas failures
    // outlives them and is shared by reference.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        // Each round inserts and releases its own entry, so insertions and removals of four
        // threads meet in one registry while no thread depends on another's handle. Every release
        // must succeed: if two insertions got the same number, one of the releases would fail.
        const std::uint64_t number =
            lanczos_registry().insert(std::make_shared<const solve::LanczosRitzDecomposition>());
        const std::string handle = "lanczos:" + std::to_string(number);
        char* answer = talvo_command_json(
            (R"({"operation":"release_lanczos","lanczos_handle":")" + handle + "\"}").c_str());
        if (std::strstr(answer, "\"released\"") == nullptr) ++failures[t];
        talvo_string_free(answer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace talvo::capi
