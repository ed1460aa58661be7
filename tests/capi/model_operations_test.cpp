/*
 * Checks that an oversized matrix-element batch is refused by its size, and that commands on
 * registered models stay correct while another thread replaces one of them. The helpers build a
 * spin ring and register it; the threaded test then reaches its models only through the handle
 * text it places in JSON requests. Its threads share the current parent handle, a stop flag and a
 * count of answered projectors, all held in atomics.
 */
#include "capi/model_operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capi/model_application.hpp"
#include "capi/registered_model.hpp"
#include "talvo/talvo.h"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

// The answer is copied before it is freed, because the C string must not be read after
// talvo_string_free.
std::string command(const std::string& request) {
  char* answer = talvo_command_json(request.c_str());
  std::string out = answer;
  talvo_string_free(answer);
  return out;
}

std::vector<TermRequest> ring_terms(std::size_t sites) {
  std::vector<TermRequest> terms;
  const std::pair<const char*, const char*> products[] = {
      {"z", "z"}, {"raising", "lowering"}, {"lowering", "raising"}};
  for (const auto& [a, b] : products) {
    TermRequest term;
    term.product.local = {a, b};
    // The two exchange products carry 1/2 each, so together they make the x and y parts of a
    // Heisenberg bond of strength 1.
    const double coefficient = std::string(a) == "z" ? 1.0 : 0.5;
    // The modulus closes the ring: with 10 sites, site 9 couples to site 0.
    for (std::size_t i = 0; i < sites; ++i)
      term.couplings.push_back({Complex(coefficient, 0.0), {i, (i + 1) % sites}});
    terms.push_back(std::move(term));
  }
  return terms;
}

std::string spin_model(std::size_t sites, std::optional<std::size_t> up) {
  SpinBasisRequest basis;
  basis.sites = sites;
  basis.up = up;
  return register_model(build_registered_parameterized_model(BasisRequest(basis), ring_terms(sites), {}, {},
                                                             std::nullopt))
      .handle;
}

TEST(ModelOperations, MatrixElementBatchBeyondMemoryIsRefusedBeforeWork) {
  const RegisteredModel model(
      PackedOperatorModel::make(Operator::from_triplets(1, 1, {}, MatrixFormat::Csc)));
  json::ComplexBatch many;
  // Every span in the batch views this one value, so it must outlive both calls.
  const Complex one(1.0, 0.0);
  for (int i = 0; i < 100000; ++i) many.push_back(std::span<const Complex>(&one, 1));
  // Without the diagonal flag every bra meets every ket: 10^5 x 10^5 = 10^10 complex values, or
  // 160 GB at 16 bytes each.
  testing::expect_error([&] { command_matrix_elements(model_view(model), many, many, false, {}); },
                        ErrorKind::DimensionMismatch,
                        "dimension mismatch: matrix-element batch is too large to hold");
  // The same batches on the diagonal are 10^5 values.
  EXPECT_EQ(command_matrix_elements(model_view(model), many, many, true, {}).values.size(), 100000u);
}

// Solves, applications and projector lookups on one pair of models while
// another thread keeps releasing the parent and registering a new one.
TEST(ModelOperations, ConcurrentUseWhileTheParentIsReplaced) {
  // Five of ten spins up gives 252 states within the parent's 1024. This handle is not released
  // here, so solves and applications on it must succeed throughout.
  const std::string source = spin_model(10, 5);
  std::atomic<std::uint64_t> parent{std::stoull(spin_model(10, std::nullopt))};
  std::atomic<bool> stop{false};
  std::atomic<int> projectors{0};
  std::thread replacer([&] {
    // At least 20 rounds, and on until some projector was answered (a loaded
    // machine may not schedule the workers early).
    for (int round = 0; round < 20 || (projectors.load() == 0 && round < 100000); ++round) {
      const std::string next = spin_model(10, std::nullopt);
      // The new handle is published before the old one is released, so only a worker that loaded
      // the old handle earlier can meet a released parent.
      const std::uint64_t old = parent.exchange(std::stoull(next));
      EXPECT_EQ(command(R"({"operation":"release_model","handle":")" + std::to_string(old) + "\"}"),
                R"({"status":"ok","result":{"kind":"released","handle":")" + std::to_string(old) + "\"}}");
    }
    stop = true;
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // The body runs at least once, even for a worker first scheduled after stop is set.
      do {
        const std::string p = std::to_string(parent.load());
        const std::string answer =
            t % 3 == 0   ? command(R"({"operation":"eigsh_model","handle":")" + source +
                                   R"(","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})")
            : t % 3 == 1 ? command(R"({"operation":"apply_model","handle":")" + source + R"(","vectors":[]})")
                         : command(R"({"operation":"projector_model","handle":")" + source +
                                   R"(","parent_handle":")" + p + "\"}");
        if (answer.starts_with(R"({"status":"ok")")) {
          if (t % 3 == 2) projectors.fetch_add(1);
        } else {
          // Only the projector request names p, so a failed solve or application cannot produce
          // this text and fails the test.
          EXPECT_EQ(answer, R"({"status":"error","error":"invalid options: model handle )" + p +
                                " is not registered\"}");
        }
      } while (!stop.load());
    });
  }
  replacer.join();
  for (auto& w : workers) w.join();
  EXPECT_GT(projectors.load(), 0);
}

}  // namespace
}  // namespace talvo::capi
