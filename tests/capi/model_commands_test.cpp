/*
 * Drives the JSON command interface from several threads at once to check that the registry of
 * models holds up. The first test gives each thread its own models, and checks answers and the
 * uniqueness of handles. The second shares one model among threads that run every command reading
 * it while the main thread releases it, and accepts only a success or the exact refusal of a
 * released handle. Worker threads record what went wrong in slots of their own, and the main
 * thread reports it after joining them.
 */
#include "capi/model_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

// Copies the answer before handing the library's string back to talvo_string_free, so callers hold
// no pointer into freed memory. A null answer reads as an empty string.
std::string take(char* answer) {
  std::string out = answer ? answer : "";
  talvo_string_free(answer);
  return out;
}

// A plain text search, not a JSON parser: it takes the first "key":" in the answer and reads up to
// the next quote. Escaped quotes are not handled, which suits handles. A missing key gives an
// empty string.
std::string field_text(const std::string& answer, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":\"");
  const auto at = answer.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  return answer.substr(begin, answer.find('"', begin) - begin);
}

// The Heisenberg ring of 6 spins one-half at Sz = 0 (E0 = -2.8027756377...).
constexpr const char* kRing6 =
    R"({"basis":{"kind":"spin","sites":6,"up":3},"terms":[
     {"product":{"local":["z","z"]},"couplings":[{"coefficient":[1,0],"sites":[0,1]},{"coefficient":[1,0],"sites":[1,2]},
      {"coefficient":[1,0],"sites":[2,3]},{"coefficient":[1,0],"sites":[3,4]},{"coefficient":[1,0],"sites":[4,5]},
      {"coefficient":[1,0],"sites":[5,0]}]},
     {"product":{"local":["raising","lowering"]},"couplings":[{"coefficient":[0.5,0],"sites":[0,1]},
      {"coefficient":[0.5,0],"sites":[1,2]},{"coefficient":[0.5,0],"sites":[2,3]},{"coefficient":[0.5,0],"sites":[3,4]},
      {"coefficient":[0.5,0],"sites":[4,5]},{"coefficient":[0.5,0],"sites":[5,0]}]},
     {"product":{"local":["lowering","raising"]},"couplings":[{"coefficient":[0.5,0],"sites":[0,1]},
      {"coefficient":[0.5,0],"sites":[1,2]},{"coefficient":[0.5,0],"sites":[2,3]},{"coefficient":[0.5,0],"sites":[3,4]},
      {"coefficient":[0.5,0],"sites":[4,5]},{"coefficient":[0.5,0],"sites":[5,0]}]}],
     "solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})";

TEST(ModelCommandsConcurrent, CreateDescribeReleaseAndSolve) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  // Both vectors get their full size before any thread starts, so each thread writes only its own
  // element and needs no lock.
  std::vector<std::vector<std::string>> handles(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string created = take(talvo_command_json(
            R"({"operation":"create_model","basis":{"kind":"spin","sites":6,"up":3},"terms":[]})"));
        const std::string handle = field_text(created, "handle");
        // Three up spins on six sites give 6!/(3!3!) = 20 states.
        if (created.find(R"("dimension":20)") == std::string::npos || handle.empty()) ++failures[t];
        handles[t].push_back(handle);
        const std::string described = take(
            talvo_command_json((R"({"operation":"describe_model","handle":")" + handle + R"("})").c_str()));
        // State 7 is binary 000111, the smallest number with three bits set, so it heads the list.
        if (described.find(R"("dimension":20,"states":["7",)") == std::string::npos) ++failures[t];
        const std::string solved = take(talvo_run_json(kRing6));
        // Matches only the leading digits of the eigenvalue, which leaves room for rounding in the
        // last ones.
        if (solved.find(R"("eigenvalues":[-2.80277563773)") == std::string::npos) ++failures[t];
        const std::string released = take(
            talvo_command_json((R"({"operation":"release_model","handle":")" + handle + R"("})").c_str()));
        if (released.find(R"("status":"ok")") == std::string::npos) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    distinct.insert(handles[t].begin(), handles[t].end());
  }
  // 8 threads of 12 rounds must yield 96 different handles, so a handle must not be given out
  // again after its release.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
}

// Replaces every "$H" of a template with `handle`.
std::string with_handle(std::string text, const std::string& handle) {
  // The search goes on behind the inserted handle, so inserted text is never scanned again and the
  // loop ends.
  for (auto at = text.find("$H"); at != std::string::npos; at = text.find("$H", at + handle.size()))
    text.replace(at, 2, handle);
  return text;
}

// The Heisenberg ring of kRing6 as a model, under its handle.
std::string create_ring() {
  std::string request = kRing6;
  // Cuts at the last comma before "solver" and closes the object again, which leaves only the
  // basis and terms. Below, substr(1) drops the opening brace so that the operation can be put in
  // front. This relies on "solver" being the last key of kRing6.
  request = request.substr(0, request.rfind(',', request.find(R"("solver")"))) + "}";
  return field_text(take(talvo_command_json((R"({"operation":"create_model",)" + request.substr(1)).c_str())),
                    "handle");
}

// Every command that reads a model in its plan, raced by the model's
// release: each answer is the command's own or the refusal of the released
// handle, never a fault read from the model's absence.
TEST(ModelCommandsConcurrent, ReleaseRacesEveryCommandThatReadsTheModel) {
  // The literal 20 is the dimension of the ring's sector. vector holds 20 amplitudes of one, and
  // unit_vectors the 20 rows of the identity. Both must change if kRing6 changes its basis.
  std::string vector = "[";
  std::string unit_vectors = "[";
  for (int i = 0; i < 20; ++i) {
    vector += std::string(i ? "," : "") + "[1,0]";
    unit_vectors += std::string(i ? ",[" : "[");
    for (int j = 0; j < 20; ++j) unit_vectors += std::string(j ? "," : "") + (i == j ? "[1,0]" : "[0,0]");
    unit_vectors += "]";
  }
  vector += "]";
  unit_vectors += "]";
  // Made-up eigenvalues 0 to 19, one for each unit vector.
  std::string levels = "[";
  for (int i = 0; i < 20; ++i) levels += std::string(i ? "," : "") + std::to_string(i);
  levels += "]";
  // A decomposition of a ring that stays registered, for the thermal observables.
  const std::string kept = create_ring();
  const std::string lanczos = field_text(
      take(talvo_command_json((R"({"operation":"lanczos_operator","expression":{"kind":"model","handle":")" +
                               kept + R"("},"initial":)" + vector + R"(,"krylov_dimension":4})")
                                  .c_str())),
      "handle");
  // The handle is built into a command below, so going on without it would only produce misleading
  // failures.
  ASSERT_FALSE(lanczos.empty());
  // Still a template: the $H inside is filled in only when with_handle runs on the whole command,
  // so an expression naming the model twice gets the same handle in both places.
  const std::string model = R"({"kind":"model","handle":"$H"})";
  const std::string zz =
      R"([{"product":{"local":["z","z"]},"couplings":[{"coefficient":[1,0],"sites":[0,1]}]}])";
  const std::string solver = R"({"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})";
  // A new command that reads a model belongs in this list, with $H for the handle. In
  // lanczos_thermal only the observable names the raced model, since the decomposition comes from
  // the kept ring.
  const std::vector<std::string> commands = {
      R"({"operation":"describe_model","handle":"$H"})",
      R"({"operation":"materialize_model","handle":"$H"})",
      R"({"operation":"apply_model","handle":"$H","vectors":[)" + vector + "]}",
      R"({"operation":"eigh_model","handle":"$H"})",
      R"({"operation":"eigsh_model","handle":"$H","solver":)" + solver + "}",
      R"({"operation":"matrix_elements_model","handle":"$H","left_vectors":[)" + vector +
          R"(],"right_vectors":[)" + vector + "]}",
      R"({"operation":"apply_terms_model","handle":"$H","terms":)" + zz + R"(,"vectors":[)" + vector + "]}",
      R"({"operation":"materialize_terms_model","handle":"$H","terms":)" + zz + "}",
      R"({"operation":"bra_ket_terms_model","handle":"$H","terms":)" + zz + R"(,"kets":["7"]})",
      R"({"operation":"reduce_states_model","handle":"$H","states":["7"]})",
      R"({"operation":"project_operator_model","handle":"$H","projector":{"shape":[20,1],)"
      R"("entries":[{"row":0,"column":0,"value":[1,0]}]}})",
      R"({"operation":"create_expm_action","handle":"$H","coefficient":[0,-0.1]})",
      R"({"operation":"inspect_operator_expression","expression":{"kind":"model","handle":"$H","action":"adjoint"}})",
      R"({"operation":"apply_operator_expression","expression":{"kind":"binary","operation":"product","left":)" +
          model + R"(,"right":)" + model + R"(},"vectors":[)" + vector + "]}",
      R"({"operation":"eigsh_operator_expression","expression":)" + model + R"(,"solver":)" + solver + "}",
      R"({"operation":"lanczos_operator","expression":)" + model + R"(,"initial":)" + vector +
          R"(,"krylov_dimension":3})",
      R"({"operation":"lanczos_thermal","lanczos_handle":")" + lanczos +
          R"(","method":"ftlm","inverse_temperatures":[0.5],"observables":[{"name":"h","expression":)" +
          model + "}]}",
      R"({"operation":"analyze_diagonal_ensemble","eigenvalues":)" + levels + R"(,"eigenvectors":)" +
          unit_vectors + R"(,"input":{"kind":"pure","values":)" + vector + R"(},"observable":)" + model + "}",
      R"({"operation":"analyze_floquet","steps":[{"expression":)" + model + R"(,"duration":0.5}]})",
  };
  // Each command answers with the model registered.
  for (const std::string& command : commands) {
    // Run alone, before any race, so that a failure here points to the request itself and not to
    // the release.
    SCOPED_TRACE(command);
    EXPECT_NE(take(talvo_command_json(with_handle(command, kept).c_str())).find(R"("status":"ok")"),
              std::string::npos);
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::string handle = create_ring();
    ASSERT_FALSE(handle.empty());
    // Compared as the whole answer, so any other error during the race counts as unexpected.
    const std::string refused =
        R"({"status":"error","error":"invalid options: model handle )" + handle + R"( is not registered"})";
    // Counts answers of either kind. The main thread waits for round * 3 of them before releasing:
    // none in round 0, 45 in round 15. The wait ends because the threads keep making passes until
    // released is set.
    std::atomic<int> answered{0};
    std::atomic<bool> released{false};
    std::vector<std::vector<std::string>> unexpected(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Until a whole pass over the commands has begun after the release.
        for (bool last = false; !last;) {
          // Read before the pass, not after it. A pass that starts with true runs wholly after the
          // release, so every thread sends each command to the released handle at least once.
          last = released.load();
          for (std::size_t c = 0; c < commands.size(); ++c) {
            // The offset t starts each thread at a different command, so that different commands
            // meet the release.
            const std::string command = with_handle(commands[(c + t) % commands.size()], handle);
            const std::string answer = take(talvo_command_json(command.c_str()));
            answered.fetch_add(1);
            if (answer.find(R"("status":"ok")") == std::string::npos && answer != refused)
              unexpected[t].push_back(command + " answered " + answer);
          }
        }
      });
    }
    // The release comes after a number of answers that moves with the round.
    while (answered.load() < round * 3) std::this_thread::yield();
    // The answer is kept and checked only after the join, since the threads must be joined
    // whatever it says.
    const std::string release =
        take(talvo_command_json((R"({"operation":"release_model","handle":")" + handle + R"("})").c_str()));
    // Set only once the release has answered. Set earlier, a last pass could still find the model
    // registered.
    released.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_NE(release.find(R"("status":"ok")"), std::string::npos) << release;
    for (int t = 0; t < kThreads; ++t)
      for (const std::string& u : unexpected[t]) ADD_FAILURE() << "round " << round << ": " << u;
  }
}

}  // namespace
}  // namespace talvo::capi
