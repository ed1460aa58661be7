/*
 * Shares one registered exponential action and one registered Lanczos decomposition between host
 * threads and releases both while calls are running. Answers taken beforehand on a single thread
 * serve as the reference, and the threads compare whole answer texts with them, so the test relies
 * on a repeated request giving identical bytes. The threads are joined before the final lookups,
 * which must find both handles gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi/prepared_expm_action.hpp"
#include "capi/registry.hpp"
#include "operator/operator.hpp"
#include "solve/lanczos_ritz.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

// Copies the answer before giving the engine's buffer back. A null answer becomes an empty string,
// which matches none of the expected texts below.
std::string command(const std::string& request) {
  char* answer = talvo_command_json(request.c_str());
  std::string out = answer ? answer : "";
  talvo_string_free(answer);
  return out;
}

// The open chain's hopping matrix on 24 sites, with a potential.
std::shared_ptr<const Operator> chain(MatrixFormat format) {
  std::vector<Triplet> entries;
  const std::uint64_t n = 24;
  for (std::uint64_t i = 0; i < n; ++i) {
    entries.push_back({i, i, Complex(0.1 * static_cast<double>(i), 0.0)});
    // The last site has no right neighbour, so the open chain gets 24 diagonal and 2 * 23 hopping
    // entries, 70 in all.
    if (i + 1 < n) {
      entries.push_back({i, i + 1, Complex(1.0, 0.0)});
      entries.push_back({i + 1, i, Complex(1.0, 0.0)});
    }
  }
  return std::make_shared<const Operator>(Operator::from_triplets(n, n, std::move(entries), format));
}

std::string unit_vector_text(std::size_t n, std::size_t k) {
  std::string text = "[";
  // With n = 3 and k = 1 the text is [[0,0],[1,0],[0,0]], each pair holding a real and an
  // imaginary part.
  for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + (i == k ? "[1,0]" : "[0,0]");
  return text + "]";
}

// Applies one prepared action and combines one decomposition from eight host
// threads while a ninth releases both: every answer is the full result or
// the not-registered error, and the values stay intact for calls holding them.
TEST(ExpmAndLanczosHandles, ConcurrentApplyCombineWhileReleased) {
  const auto prepared = std::make_shared<const PreparedExpmAction>(PreparedExpmAction{
      ExpmMultiplyParallel::make(chain(MatrixFormat::Csr), 55, 10000, Complex(0, -1), 0x1p-53)});
  const std::string expm = "expm:" + std::to_string(expm_registry().insert(prepared));
  solve::LanczosOptions options;
  options.dimension = 8;
  options.tolerance = 1e-13;
  std::vector<Complex> start(24, Complex(1, 0));
  const std::string lanczos =
      "lanczos:" +
      std::to_string(lanczos_registry().insert(std::make_shared<const solve::LanczosRitzDecomposition>(
          solve::lanczos_ritz(*chain(MatrixFormat::Csc), start, options))));

  const std::string apply = R"({"operation":"apply_expm_action","threads":2,"expm_handle":")" + expm +
                            R"(","vectors":[)" + unit_vector_text(24, 0) + "," + unit_vector_text(24, 5) +
                            "]}";
  // The eight coefficients match options.dimension = 8 above; changing one means changing the
  // other.
  const std::string combine = R"({"operation":"lanczos_combine","lanczos_handle":")" + lanczos +
                              R"(","coefficients":[[1,0],[0,1],[2,0],[0,0],[0,0],[0,0],[0,0],[-1,0]]})";
  const std::string applied = command(apply);
  const std::string combined = command(combine);
  ASSERT_NE(applied.find("\"vectors\""), std::string::npos) << applied;
  ASSERT_NE(combined.find("\"vectors\""), std::string::npos) << combined;
  const std::string expm_gone = R"({"status":"error","error":"invalid options: exponential-action handle )" +
                                expm + R"( is not registered"})";
  const std::string lanczos_gone =
      R"({"status":"error","error":"invalid options: Lanczos handle )" + lanczos + R"( is not registered"})";

  std::atomic<int> unexpected{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < 40; ++i) {
        const std::string a = command(apply);
        if (a != applied && a != expm_gone) unexpected.fetch_add(1);
        const std::string c = command(combine);
        if (c != combined && c != lanczos_gone) unexpected.fetch_add(1);
      }
    });
  }
  // The releases wait until all eight workers have entered their function, so they fall among the
  // calls rather than before the threads exist. A worker may still see a handle gone on its first
  // call, which the comparison accepts.
  threads.emplace_back([&] {
    while (started.load() < 8) std::this_thread::yield();
    if (command(R"({"operation":"release_expm_action","expm_handle":")" + expm + "\"}").find("released") ==
        std::string::npos) {
      unexpected.fetch_add(1);
    }
    if (command(R"({"operation":"release_lanczos","lanczos_handle":")" + lanczos + "\"}").find("released") ==
        std::string::npos) {
      unexpected.fetch_add(1);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  // With all threads joined there is no race left, so here the error is the one accepted answer.
  EXPECT_EQ(command(apply), expm_gone);
  EXPECT_EQ(command(combine), lanczos_gone);
}

}  // namespace
}  // namespace talvo::capi
