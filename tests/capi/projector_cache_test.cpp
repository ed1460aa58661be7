/*
 * Exercises the projector cache through cached_projector_with, which takes two model handles, an
 * embedding flag and a build callback to run on a miss. Each test registers its own models, then
 * passes a callback that counts its calls, blocks, throws, calls back in or releases a model. The
 * tests then judge the returned pointers, the number of builds, the errors raised and whether an
 * entry stayed in the process-wide map.
 */
#include "capi/projector_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capi/registered_model.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

// Registers small real models (a 1 x 1 operator each): the registry is
// process-wide and holds only models; the builds below never look inside.
struct Models {
  std::string add() {
    // The handle travels as decimal text, the form cached_projector_with parses.
    return std::to_string(model_registry().insert(std::make_shared<const RegisteredModel>(
        PackedOperatorModel::make(Operator::from_dense(1, 1, {Complex(1.0, 0.0)})))));
  }
};

BasisProjector unit_projector() { return BasisProjector::from_columns(1, {{{0, Complex(1.0, 0.0)}}}); }

// Reads the map under a shared lock, so it must not run on a thread that already holds the cache
// mutex. std::stoull throws on text that is not a number, so pass only handles from Models::add.
bool cached(const std::string& source, const std::string& parent, bool embedding) {
  std::shared_lock lock(projector_cache().mutex);
  return projector_cache().map.contains(ProjectorKey{std::stoull(source), std::stoull(parent), embedding});
}

TEST(ProjectorCache, ConcurrentCallersShareOneBuildRunWithoutLocks) {
  Models models;
  const std::string a = models.add(), b = models.add();
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  const ProjectorBuild build = [&](const RegisteredModel&, const RegisteredModel&) {
    builds.fetch_add(1);
    // A registration and another pair's lookup go through while this build
    // runs: no registry lock is held here.
    const std::string c = models.add();
    // This lookup has the key (c, a), not the (a, b) under construction. The same key would be
    // refused as re-entry. Its own lambda leaves the builds counter alone.
    EXPECT_NE(cached_projector_with(c, a, false, [](auto&, auto&) { return unit_projector(); }), nullptr);
    while (!release.load()) std::this_thread::yield();
    return unit_projector();
  };
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates.
  std::vector<std::shared_ptr<const BasisProjector>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { got[t] = cached_projector_with(a, b, false, build); });
  }
  // Gives the callers time to gather on the running build. A thread that arrives later finds the
  // finished entry, so the count of one holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(builds.load(), 1);
  // Compares shared_ptr addresses, so equal but separately built projectors would fail.
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_TRUE(cached(a, b, false));
  // The embedding flag is a separate entry.
  EXPECT_NE(cached_projector_with(a, b, true, build), got[0]);
  // The release flag is still true, so this second build does not spin.
  EXPECT_EQ(builds.load(), 2);
}

// Both handles are parsed before either is looked up, and the first is judged before the second:
// "999999" with "y" complains about "y", not about the unregistered number.
TEST(ProjectorCache, ErrorOrderAndFailedBuildsCacheNothing) {
  Models models;
  const std::string a = models.add();
  const auto never = [](const RegisteredModel&, const RegisteredModel&) -> BasisProjector {
    ADD_FAILURE() << "no build expected";
    return unit_projector();
  };
  testing::expect_error([&] { cached_projector_with("x", "y", false, never); }, ErrorKind::InvalidOptions,
                        "invalid options: model handle \"x\" is not a positive integer");
  testing::expect_error([&] { cached_projector_with("999999", "y", false, never); },
                        ErrorKind::InvalidOptions,
                        "invalid options: model handle \"y\" is not a positive integer");
  testing::expect_error([&] { cached_projector_with("999999", "999998", false, never); },
                        ErrorKind::InvalidOptions, "invalid options: model handle 999999 is not registered");
  testing::expect_error([&] { cached_projector_with(a, "999998", false, never); }, ErrorKind::InvalidOptions,
                        "invalid options: model handle 999998 is not registered");
  int calls = 0;
  const auto failing = [&](const RegisteredModel&, const RegisteredModel&) -> BasisProjector {
    ++calls;
    throw TalvoError::invalid_options("no projector");
  };
  // The second round shows that the failure was not remembered: a cached error would leave calls
  // at 1.
  for (int i = 0; i < 2; ++i) {
    testing::expect_error([&] { cached_projector_with(a, a, false, failing); }, ErrorKind::InvalidOptions,
                          "invalid options: no projector");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cached(a, a, false));
}

TEST(ProjectorCache, ReentryFromItsOwnBuildIsRefused) {
  Models models;
  const std::string a = models.add(), b = models.add();
  // The type is spelled out because the lambda names itself, which auto does not allow in its own
  // initialiser.
  const ProjectorBuild build = [&](const RegisteredModel&, const RegisteredModel&) {
    testing::expect_error([&] { cached_projector_with(a, b, false, build); }, ErrorKind::InternalState);
    return unit_projector();
  };
  // The refused inner call does not spoil the outer one, which still finishes and is cached.
  EXPECT_NE(cached_projector_with(a, b, false, build), nullptr);
  EXPECT_TRUE(cached(a, b, false));
}

TEST(ProjectorCache, ModelReleasedDuringTheBuildAnswersUncached) {
  Models models;
  const std::string a = models.add(), b = models.add();
  const auto build = [&](const RegisteredModel&, const RegisteredModel&) {
    // Releasing b in mid-build must not fail the caller, but an entry stored afterwards would
    // outlive its handle.
    release_model(b);
    return unit_projector();
  };
  EXPECT_NE(cached_projector_with(a, b, false, build), nullptr);
  EXPECT_FALSE(cached(a, b, false));
}

}  // namespace
}  // namespace talvo::capi
