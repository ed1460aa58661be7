/*
 * Exercises the registries that hand out numbers for shared values, and the release path that ties
 * models to cached projectors. The first three tests build their own Registry<int> and cover
 * insertion from several threads, the end of the number range and values that outlive their
 * removal. The last works on the process-wide model registry and cache, so it compares numbers
 * with one another and expects no fixed ones.
 */
#include "capi/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "capi/registered_model.hpp"
#include "operator/basis_projector.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

TEST(Registry, ConcurrentRegistrationsGetDistinctNumbers) {
  Registry<int> registry(HandleKind::Model);
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  // Sized in full before the threads start; each thread then appends only to its own numbers[t],
  // so the list itself needs no lock.
  std::vector<std::vector<std::uint64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      numbers[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) numbers[t].push_back(registry.insert(std::make_shared<const int>(i)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& n : numbers) all.insert(all.end(), n.begin(), n.end());
  std::sort(all.begin(), all.end());
  // 8 threads times 10000 insertions must sort to exactly 1 to 80000, so a duplicate, a gap or a
  // start at 0 fails.
  std::vector<std::uint64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(all, expected);
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{kThreads * kEach}})
    EXPECT_NE(registry.find(n), nullptr);
}

TEST(Registry, ExhaustedCounterInsertsNothing) {
  // The second argument is the first number handed out. UINT64_MAX - 1 is still given; the next
  // insertion is refused, so UINT64_MAX never names a value.
  Registry<int> registry(HandleKind::Lanczos, UINT64_MAX - 1);
  EXPECT_EQ(registry.insert(std::make_shared<const int>(1)), UINT64_MAX - 1);
  testing::expect_error([&] { registry.insert(std::make_shared<const int>(2)); }, ErrorKind::InvalidOptions,
                        "invalid options: Lanczos handle space is exhausted");
  EXPECT_EQ(registry.find(UINT64_MAX), nullptr);
}

TEST(Registry, ReleasedValueLivesOnForItsHolder) {
  Registry<int> registry(HandleKind::Expm);
  const std::uint64_t n = registry.insert(std::make_shared<const int>(42));
  const auto held = registry.lookup("expm:" + std::to_string(n));
  EXPECT_NE(registry.remove(n), nullptr);
  EXPECT_EQ(*held, 42);
  // The reference that remove returned was a temporary and died with its statement, so a count of
  // 2 here would mean the registry kept one.
  EXPECT_EQ(held.use_count(), 1);
  testing::expect_error(
      [&] { registry.lookup("expm:" + std::to_string(n)); }, ErrorKind::InvalidOptions,
      "invalid options: exponential-action handle expm:" + std::to_string(n) + " is not registered");
}

TEST(Registry, ReleaseModelPurgesItsProjectors) {
  // Real models (the process-wide registry holds only models); the cached
  // projectors are stand-ins that nothing dereferences.
  auto model = [] {
    return model_registry().insert(std::make_shared<const RegisteredModel>(
        PackedOperatorModel::make(Operator::from_dense(1, 1, {Complex(1.0, 0.0)}))));
  };
  const std::uint64_t a = model(), b = model(), c = model();
  auto owner = std::make_shared<int>(0);
  const auto projector = std::shared_ptr<const BasisProjector>(owner, nullptr);
  ProjectorCache& cache = projector_cache();
  {
    std::unique_lock lock(cache.mutex);
    // Two keys name a, once in each position, and two pair only b and c, so the purge has to match
    // either side and spare the rest.
    for (const ProjectorKey key : {ProjectorKey{a, b, false}, ProjectorKey{b, a, true},
                                   ProjectorKey{c, b, false}, ProjectorKey{b, c, true}}) {
      cache.map[key] = projector;
    }
  }
  // Another spelling of the number names no model and releases nothing.
  std::string signed_text = "+";
  signed_text += std::to_string(a);
  EXPECT_THROW(release_model(signed_text), TalvoError);
  EXPECT_NE(model_registry().find(a), nullptr);
  EXPECT_EQ(release_model(std::to_string(a)), a);
  {
    std::shared_lock lock(cache.mutex);
    EXPECT_FALSE(cache.map.contains(ProjectorKey{a, b, false}));
    EXPECT_FALSE(cache.map.contains(ProjectorKey{b, a, true}));
    EXPECT_TRUE(cache.map.contains(ProjectorKey{c, b, false}));
    EXPECT_TRUE(cache.map.contains(ProjectorKey{b, c, true}));
  }
  testing::expect_error([&] { release_model(std::to_string(a)); }, ErrorKind::InvalidOptions,
                        "invalid options: model handle " + std::to_string(a) + " is not registered");
  // A later model never reuses a released number.
  EXPECT_GT(model(), c);
}

}  // namespace
}  // namespace talvo::capi
