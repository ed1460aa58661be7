/*
 * Checks basis plans, which are registered by handle and answer reductions and transitions without
 * a materialised model, against independently obtained results. `plan_of` creates a plan and
 * `bra_ket` asks it for the transitions of given kets. The listing is compared with the matrix of
 * the materialised model, and under threads with the answers of a second plan made from the same
 * request. A plan also builds a parent model on demand, and a reference taken from the registry
 * keeps the plan usable after its handle is released.
 */
#include "capi/basis_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capi/command_test_support.hpp"
#include "core/number_format.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using testing::create_model;
using testing::ring_terms;
using testing::run_as;
using testing::translation;

// `extra` is pasted in raw after the basis, so it must be empty or start with a comma.
std::string plan_of(const std::string& basis, const std::string& extra = "") {
  return run_as<HandleResult<22>>(R"({"operation":"create_basis_plan","basis":)" + basis + extra + "}")
      .handle;
}

// `terms` and `kets` are JSON arrays given as text; the kets are decimal states in quotes.
TransitionsResult bra_ket(const std::string& plan, const std::string& terms, const std::string& kets) {
  return run_as<TransitionsResult>(R"({"operation":"bra_ket_terms_plan","plan_handle":")" + plan +
                                   R"(","terms":)" + terms + R"(,"kets":)" + kets + "}");
}

struct RingCase {
  const char* kind;
  int sector;
  bool reverse;
};

// The reduced listing of a plan against the materialised model's own matrix
// of the same terms: for every basis state r, the entries (b, v) of ket r
// are column r of the matrix, row b.
class PlanTwoPaths : public ::testing::TestWithParam<RingCase> {};

TEST_P(PlanTwoPaths, BraKetListingIsTheMaterialisedColumn) {
  const RingCase c = GetParam();
  // The value is repeated as `"sites":6` in the request and as the mask 63 = 2^6 - 1 below, so all
  // three have to change together.
  constexpr int kSites = 6;
  const bool fermions = std::string(c.kind) == "spinless_fermion";
  const std::string basis = std::string(R"({"kind":")") + c.kind + R"(","sites":6,)" +
                            (fermions ? R"("particles":3)" : R"("up":3)") + R"(,"symmetries":[)" +
                            translation(kSites, c.sector) +
                            "],\"reverse\":" + (c.reverse ? "true" : "false") + "}";
  const std::string plan = plan_of(basis);
  const std::string terms = ring_terms(kSites, fermions);

  const auto materialized =
      run_as<ModelResult>(R"({"operation":"materialize_basis_plan","plan_handle":")" + plan + "\"}");
  const auto registered = registered_model(materialized.handle);
  const auto& model = std::get<EdModel<PackedBasis>>(registered->value());
  const std::vector<PackedState> states = model.states();
  // The states label the rows and columns of the matrix, so a different count would make every
  // later index meaningless.
  ASSERT_EQ(states.size(), materialized.dimension);
  // The reference: the terms built on the model's basis (all checks on).
  CommandRequest typing = read_command_request(
      R"({"operation":"bra_ket_terms_plan","plan_handle":"1","kets":[],"terms":)" + terms + "}", "");
  const Operator reference =
      registered->temporary_operator(typed_terms(std::move(std::get<command::BraKetTermsPlan>(typing).terms)),
                                     ModelChecks{}, MatrixFormat::Dense);
  const auto& dense = std::get<Dense>(reference.storage()).values;
  // The answers name bras as decimal text, so the rows are looked up by the same text.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < states.size(); ++i) index[format_u128(states[i])] = i;

  const std::size_t n = states.size();
  for (std::size_t col = 0; col < n; ++col) {
    // The representative is the smallest orbit state, or the largest with
    // reverse.
    for (int shift = 1; shift < kSites; ++shift) {
      const PackedState s = states[col];
      // Rotates the six bits to the left by `shift`. For s = 35 (100011) and shift 1, 70 | 1 = 71,
      // and the mask leaves 7 (000111), which is smaller, so 35 cannot be a representative without
      // reverse.
      const PackedState image = ((s << shift) | (s >> (kSites - shift))) & 63;
      // Equality is allowed because a state of shorter period returns to itself early, as 010101
      // does after two shifts.
      EXPECT_TRUE(c.reverse ? image <= s : image >= s) << format_u128(s);
    }
    // The entries start at zero, so a bra missing from the listing is compared as zero with the
    // matrix.
    std::vector<Complex> listed(n);
    for (const TransitionEntry& e :
         bra_ket(plan, terms, R"([")" + format_u128(states[col]).append("\"]")).entries) {
      // Without this check, `operator[]` would insert an unknown bra as row 0 and hide the error.
      ASSERT_TRUE(index.contains(e.bra)) << e.bra;
      // Values are assigned, not added, so the listing has to combine all contributions to one bra
      // into a single entry.
      listed[index[e.bra]] = e.value;
    }
    for (std::size_t row = 0; row < n; ++row) {
      // The matrix is stored row by row, hence row * n + col. The tolerance allows for rounding,
      // as the two paths need not add in the same order.
      EXPECT_NEAR(std::abs(listed[row] - dense[row * n + col]), 0.0, 1e-12)
          << "row " << row << " column " << col << ": " << listed[row] << " vs " << dense[row * n + col];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, PlanTwoPaths,
                         ::testing::Values(RingCase{"spin", 0, false}, RingCase{"spin", 1, false},
                                           RingCase{"spin", 2, false}, RingCase{"spin", 1, true},
                                           RingCase{"spinless_fermion", 1, false},
                                           RingCase{"spinless_fermion", 0, true}),
                         [](const ::testing::TestParamInfo<RingCase>& info) {
                           // Test names must be unique, and the suffix is what separates the two
                           // spin cases of sector 1.
                           return std::string(info.param.kind) + "_k" + std::to_string(info.param.sector) +
                                  (info.param.reverse ? "_reverse" : "");
                         });

TEST(BasisPlan, ParentModelIsBuiltOnceAndAFailedBuildKeepsNothing) {
  const auto plan = basis_plan_registry().lookup(plan_of(R"({"kind":"spin","sites":4,"up":2})"));
  const auto parent = plan->parent_model();
  EXPECT_EQ(parent->basis().len(), 6u);
  // The second call must return the very same model, not an equal one built again.
  EXPECT_EQ(plan->parent_model(), parent);

  // A chain the packed backend cannot encode is kept as a plan; its parent
  // cannot be built.
  const auto broken = basis_plan_registry().lookup(
      plan_of(R"({"kind":"spinful_fermion","sites":70,"particles_up":1,"particles_down":0})"));
  // The second attempt shows that a failure is not remembered as a finished build: it fails with
  // the same message and still leaves no parent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    talvo::testing::expect_error([&] { broken->parent_model(); }, ErrorKind::UnsupportedBackend,
                                 "unsupported backend: the packed spinful backend supports at most 64 sites");
    EXPECT_FALSE(broken->has_parent_model());
  }
}

TEST(BasisPlan, ConcurrentCommandsShareOnePlanWhileItIsMaterialisedAndReleased) {
  constexpr int kSites = 10;
  const std::string plan =
      plan_of(R"({"kind":"spin","sites":10,"up":5,"symmetries":[)" + translation(kSites, 1) + "]}");
  const std::string terms = ring_terms(kSites, false);
  std::string states = "[";
  // Multiples of 7 up to 1022 also include states without five up spins, such as 0, so answers for
  // states outside the sector are compared too.
  for (int s = 0; s < 1024; s += 7) {
    if (s) states += ",";
    states += "\"";
    states += std::to_string(s);
    states += "\"";
  }
  states += "]";
  const std::string reduce =
      R"({"operation":"reduce_states_plan","plan_handle":")" + plan + R"(","states":)" + states + "}";
  // 31 and 47 are ordinary representatives with five bits set, 341 (0101010101) has period two and
  // drops out at k = 1, and 1000 has six bits set and lies outside the sector.
  const std::string kets = R"(["31","341","47","1000"])";
  // This reference is taken before any thread starts, so it is sure to find the handle still
  // registered.
  const auto plan_value = basis_plan_registry().lookup(plan);

  // References from a fresh plan of the same request (its own cache).
  const std::string twin =
      plan_of(R"({"kind":"spin","sites":10,"up":5,"symmetries":[)" + translation(kSites, 1) + "]}");
  const auto expected_reductions = run_as<ReductionsResult>(
      R"({"operation":"reduce_states_plan","plan_handle":")" + twin + R"(","states":)" + states + "}");
  const auto expected_transitions = bra_ket(twin, terms, kets);

  // After the release a command finds the handle gone; before it, every
  // answer is the twin's.
  const std::string gone = "invalid options: basis-plan handle " +
                           std::to_string(parse_handle(HandleKind::BasisPlan, plan)) + " is not registered";
  std::atomic<int> failures{0};
  // A false result or any error other than the missing handle counts as a failure. Which commands
  // lose the race with the release varies from run to run, so that one error is accepted.
  const auto attempt = [&](auto&& command) {
    try {
      if (!command()) ++failures;
    } catch (const TalvoError& e) {
      if (e.message() != gone) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        attempt([&] { return run_as<ReductionsResult>(reduce) == expected_reductions; });
        attempt([&] { return bra_ket(plan, terms, kets) == expected_transitions; });
      }
    });
  }
  threads.emplace_back([&] {
    // (252 - 2) / 10 orbits of ten states; the two states of period two are
    // not allowed at k = 1.
    attempt([&] {
      return run_as<ModelResult>(R"({"operation":"materialize_basis_plan","plan_handle":")" + plan + "\"}")
                 .dimension == 25;
    });
  });
  // The call is not wrapped in `attempt`: this is the one release of the handle, so it must
  // succeed, and an exception leaving the thread would end the process.
  threads.emplace_back(
      [&] { run_as<ReleasedResult>(R"({"operation":"release_basis_plan","plan_handle":")" + plan + "\"}"); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // `find` answers null for a handle that is gone, which confirms the release without an
  // exception.
  EXPECT_EQ(basis_plan_registry().find(parse_handle(HandleKind::BasisPlan, plan)), nullptr);
  // The reference taken before the release still works.
  EXPECT_EQ(plan_value->parent_model()->basis().len(), 252u);
}

}  // namespace
}  // namespace talvo::capi
