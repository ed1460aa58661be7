#include "capi/model_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

std::string take(char* answer) {
  std::string out = answer ? answer : "";
  talvo_string_free(answer);
  return out;
}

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
  std::vector<std::vector<std::string>> handles(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string created = take(talvo_command_json(
            R"({"operation":"create_model","basis":{"kind":"spin","sites":6,"up":3},"terms":[]})"));
        const std::string handle = field_text(created, "handle");
        if (created.find(R"("dimension":20)") == std::string::npos || handle.empty()) ++failures[t];
        handles[t].push_back(handle);
        const std::string described = take(
            talvo_command_json((R"({"operation":"describe_model","handle":")" + handle + R"("})").c_str()));
        if (described.find(R"("dimension":20,"states":["7",)") == std::string::npos) ++failures[t];
        const std::string solved = take(talvo_run_json(kRing6));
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
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace talvo::capi
