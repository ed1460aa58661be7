/*
 * Saves models made of named operator components to archive files through JSON commands, loads
 * them back, and compares both the reported results and the operators that the two models produce.
 * `component_model` registers a model and returns its handle, `save_request` turns that handle and
 * a path into a command, and the answers are read as typed results or, in the threaded test, as
 * raw JSON text. The fixture's directory lets a test check what a failed save left on disk.
 * Registered models outlive a single command, so handles pass from one command to the next and
 * their numbers can be compared.
 */
#include "capi/archive_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capi/command_test_support.hpp"
#include "talvo/talvo.h"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;
using testing::create_model;
using testing::run_as;

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ArchiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name keeps tests within one
    // process apart.
    dir_ = fs::temp_directory_path() / ("talvo-archive-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers can exist when an earlier process with the same id died before TearDown. They
    // would upset the checks on absent files and on the number of directory entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Three named components of the four-site chain, given out of name order;
// no fixed terms.
std::string component_model() {
  // Both arguments are pasted in as JSON text, so `(["x"])` with `[2]` gives a single term with
  // coefficient 1 that applies x to site 2. The two lists need one entry per operator.
  const auto term = [](const char* local, const char* sites) {
    return std::string(R"([{"product":{"local":)") + local +
           R"(},"couplings":[{"coefficient":[1,0],"sites":)" + sites + "}]}]";
  };
  // The defaults cover three cases that an archive has to keep apart: real (0.5 for zeta),
  // imaginary (-i for mid-1) and absent (alpha).
  return create_model(
      R"({"operation":"create_model","basis":{"kind":"spin","sites":4},"terms":[],"components":[)"
      R"({"name":"zeta","terms":)" +
      term(R"(["z","z"])", "[0,1]") + R"(,"default":[0.5,0]},{"name":"alpha","terms":)" +
      term(R"(["x"])", "[2]") + R"(},{"name":"mid-1","terms":)" + term(R"(["y","y"])", "[1,3]") +
      R"(,"default":[0,-1]}]})");
}

// `rest` is spliced in raw before the closing brace, so it must be empty or start with a comma.
// The path is not escaped either and must not contain quotes or backslashes.
std::string save_request(const std::string& handle, const std::string& path, const std::string& rest = "") {
  return R"({"operation":"save_operator_archive","handle":")" + handle + R"(","path":")" + path + "\"" +
         rest + "}";
}

TEST_F(ArchiveCommands, SavedComponentsLoadBackAsAnEqualOperatorModel) {
  const std::string handle = component_model();
  const ArchiveResult saved = run_as<ArchiveResult>(save_request(
      handle, path("model.zip"), R"(,"formats":{"alpha":"dense"},"metadata":{"run-7":"first pass","b":""})"));
  EXPECT_EQ(saved.path, path("model.zip"));
  // Ascending names; only "alpha" changes its format.
  const std::vector<ArchiveComponentResult> components = {
      {"alpha", StorageFormat::Dense, std::nullopt},
      {"mid-1", StorageFormat::Csc, Complex(0.0, -1.0)},
      {"zeta", StorageFormat::Csc, Complex(0.5, 0.0)},
  };
  EXPECT_EQ(saved.components, components);
  EXPECT_EQ(saved.metadata, (StringMap{{"b", ""}, {"run-7", "first pass"}}));

  const auto loaded = run_as<ArchivedModelResult>(R"({"operation":"load_operator_archive","path":")" +
                                                  path("model.zip") + "\"}");
  EXPECT_EQ(loaded.components, components);
  EXPECT_EQ(loaded.metadata, saved.metadata);
  // Four spin one-half sites give 2^4 = 16 states.
  EXPECT_EQ(loaded.dimension, 16u);

  // Alpha has no default and gets a value here, zeta's default is overridden, and mid-1 is left
  // out so that its stored default -i has to come back from the archive.
  const OperatorParameters parameters = {{"alpha", Complex(0.25, 1.0)}, {"zeta", Complex(-2.0, 0.0)}};
  // Both sides are converted to dense because the components were saved in different formats. The
  // values can then be compared entry by entry, and exactly, since no tolerance is allowed.
  const Operator original = registered_model(handle)->materialize(parameters).converted(MatrixFormat::Dense);
  const Operator reloaded =
      registered_model(loaded.handle)->materialize(parameters).converted(MatrixFormat::Dense);
  EXPECT_EQ(std::get<Dense>(original.storage()).values, std::get<Dense>(reloaded.storage()).values);
}

TEST_F(ArchiveCommands, SaveRefusesInOrder) {
  // This model has a fixed term and no components, so it breaks two rules at once. The expected
  // message shows that the fixed operator is checked before the component count.
  const std::string fixed = create_model(
      R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[{"product":{"local":["z"]},)"
      R"("couplings":[{"coefficient":[1,0],"sites":[0]}]}]})");
  expect_error(
      [&] { run_as<ArchiveResult>(save_request(fixed, path("a.zip"))); }, ErrorKind::InvalidOptions,
      "invalid options: the named-component archive cannot omit a nonzero fixed operator; to save it, "
      "make the fixed part a component: build the model again with \"terms\": [] (create_model) or no "
      "`static_operator` (create_operator_model) and one more component with the fixed part and the "
      "default coefficient 1, e.g. {\"name\": \"H0\", \"terms\": [...], \"default\": [1, 0]}");
  const std::string empty =
      create_model(R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[]})");
  expect_error([&] { run_as<ArchiveResult>(save_request(empty, path("a.zip"))); }, ErrorKind::InvalidOptions,
               "invalid options: an operator archive requires at least one named component");

  const std::string handle = component_model();
  expect_error(
      [&] { run_as<ArchiveResult>(save_request(handle, path("a.zip"), R"(,"formats":{"zz":"csr"})")); },
      ErrorKind::InvalidOptions,
      "invalid options: unknown operator component format \"zz\": `formats` names the component \"zz\", which "
      "the model does not have; its components are [\"alpha\", \"mid-1\", \"zeta\"]");
  // Of two bad metadata pairs the one with the smaller key decides.
  expect_error(
      [&] {
        // Inside the raw string `\t` is still two characters, which the JSON parser turns into one
        // TAB. The value is then `tab`, TAB, `here`, with the letters at bytes 0 to 2 and the TAB
        // at byte 3.
        run_as<ArchiveResult>(
            save_request(handle, path("a.zip"), R"(,"metadata":{"a":"tab\there","b c":"x"})"));
      },
      ErrorKind::ArchiveError,
      "archive error: archive metadata values may not contain tabs or newlines: the value of \"a\" holds a TAB at "
      "byte 3 (a value is one line: no TAB, LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028 or U+2029)");
  expect_error(
      [&] {
        run_as<ArchiveResult>(
            save_request(handle, path("a.zip"), R"(,"metadata":{"a c":"x","b":"tab\there"})"));
      },
      ErrorKind::ArchiveError,
      "archive error: archive metadata keys may contain only ASCII letters, digits, `_`, `-`, and `.`: \"a c\" "
      "is not such a key");
  // All the refusals above used this path, so none of them may have created the file.
  EXPECT_FALSE(fs::exists(path("a.zip")));

  // A directory at the path: the save fails and leaves nothing beside it.
  fs::create_directory(path("taken"));
  EXPECT_THROW(run_as<ArchiveResult>(save_request(handle, path("taken"))), TalvoError);
  EXPECT_TRUE(fs::is_empty(path("taken")));
  // The one entry is `taken` itself; a temporary file left by the failed save would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ArchiveCommands, FailedLoadConsumesNoHandle) {
  const std::string before =
      create_model(R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[]})");
  expect_error(
      [&] {
        run_as<ArchivedModelResult>(R"({"operation":"load_operator_archive","path":")" + path("missing.zip") +
                                    "\"}");
      },
      ErrorKind::ArchiveError,
      "archive error: No such file or directory: archive path \"" + path("missing.zip") +
          "\" cannot be read");
  const std::string after =
      create_model(R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[]})");
  // Handles are decimal numbers given out in sequence. A load that reserved a number before
  // failing would leave a gap and make the difference 2.
  EXPECT_EQ(std::stoull(after), std::stoull(before) + 1);
}

// Host threads saving one model to their own files and to a shared one and
// loading them back at the same time: every command succeeds, and each load
// registers a model that is released again.
TEST_F(ArchiveCommands, ConcurrentSavesAndLoadsFromHostThreads) {
  const std::string handle = component_model();
  constexpr int kThreads = 4;
  // Each thread writes only its own element and the vector never grows, so no lock is needed; the
  // joins come before the read.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const auto run = [&](const std::string& request, const char* kind) {
        char* answer = talvo_command_json(request.c_str());
        // The answer is copied before it is freed, since `text` is used afterwards.
        const std::string text = answer;
        talvo_string_free(answer);
        if (text.find(std::string(R"({"status":"ok","result":{"kind":")") + kind + "\"") != 0) ++failures[t];
        return text;
      };
      const std::string own = path(("own" + std::to_string(t) + ".zip").c_str());
      for (int round = 0; round < 5; ++round) {
        run(save_request(handle, own), "archive");
        run(save_request(handle, path("shared.zip")), "archive");
        for (const std::string& file : {own, path("shared.zip")}) {
          const std::string loaded = run(R"({"operation":"load_operator_archive","path":")" + file + "\"}",
                                         "archived_model");
          const std::size_t at = loaded.find(R"("handle":")");
          // A load without a handle has already been counted as a failure by `run`, and there is
          // nothing to release.
          if (at == std::string::npos) continue;
          // The searched text `"handle":"` is 10 characters long, so the number starts at `at +
          // 10` and runs to the next quote.
          const std::string number = loaded.substr(at + 10, loaded.find('"', at + 10) - at - 10);
          run(R"({"operation":"release_model","handle":")" + number + "\"}", "released");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace talvo::capi
