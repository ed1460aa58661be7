// Host callbacks and threads: callbacks of one user basis entered from
// several host threads at once, drives calling back into the library, and
// engine builds that keep host code on the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "basis/packed_tensor_basis.hpp"
#include "basis/spin_basis.hpp"
#include "capi/host_spin_letters.hpp"
#include "capi/registered_model.hpp"
#include "capi/user_basis_registration.hpp"
#include "capi/user_basis_value.hpp"
#include "json/record.hpp"
#include "operator/model_terms.hpp"
#include "operator/operator_builder.hpp"
#include "talvo/talvo.h"

namespace talvo::capi {
namespace {

// The thread host code must run on, and how often it ran elsewhere.
thread_local std::thread::id expected_thread;
std::atomic<int> foreign_calls{0};
std::atomic<long> operator_calls{0};

void note_thread() {
  if (std::this_thread::get_id() != expected_thread) foreign_calls.fetch_add(1, std::memory_order_relaxed);
}

std::int32_t spin_letters(talvo_user_operator_result_32* io, char symbol, std::int32_t site, std::int32_t,
                          const std::uint32_t*) {
  note_thread();
  operator_calls.fetch_add(1, std::memory_order_relaxed);
  return testing::host_spin_letter(io, symbol, site);
}

// Translation by one site of an arguments[0]-site ring.
std::uint32_t translate(std::uint32_t state, std::int32_t, std::int8_t*, const std::uint32_t* arguments) {
  note_thread();
  const std::uint32_t n = arguments[0];
  const std::uint32_t mask = n == 32 ? ~0u : (std::uint32_t{1} << n) - 1;
  return ((state << 1) | (state >> (n - 1))) & mask;
}

UserBasisResult register_ring(unsigned sites, bool translation) {
  std::string request =
      R"({"sites":)" + std::to_string(sites) + R"(,"states_per_site":2,"allowed_ops":"z+-","reverse":false)";
  const talvo_user_symmetry_callback_32 symmetries[] = {translate};
  if (translation) {
    request += R"(,"symmetries":[{"period":)" + std::to_string(sites) + R"(,"sector":0,"arguments":[)" +
               std::to_string(sites) + "]}]";
  }
  return build_user_basis_32(json::read_request<UserBasis32RegistrationRequest>(request + "}", ""),
                             spin_letters, nullptr, nullptr, symmetries, translation ? 1 : 0);
}

// The smallest eigenvalue of the Heisenberg ring on a registered user basis,
// through the one-shot solve.
double ring_ground_energy(const std::string& handle, unsigned sites) {
  std::string terms;
  for (const char* product :
       {R"(["z","z"],1)", R"(["raising","lowering"],0.5)", R"(["lowering","raising"],0.5)"}) {
    const std::string p(product);
    const std::size_t cut = p.rfind(',');
    std::string couplings;
    for (unsigned i = 0; i < sites; ++i)
      couplings += std::string(i ? "," : "") + R"({"coefficient":[)" + p.substr(cut + 1) +
                   R"(,0],"sites":[)" + std::to_string(i) + "," + std::to_string((i + 1) % sites) + "]}";
    terms += std::string(terms.empty() ? "" : ",") + R"({"product":{"local":)" + p.substr(0, cut) +
             R"(},"couplings":[)" + couplings + "]}";
  }
  const std::string request = R"({"basis":{"kind":"user","handle":")" + handle + R"("},"terms":[)" + terms +
                              R"(],"solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}}})";
  char* raw = talvo_run_json(request.c_str());
  const std::string answer(raw);
  talvo_string_free(raw);
  const std::size_t at = answer.find(R"("eigenvalues":[)");
  if (at == std::string::npos) {
    ADD_FAILURE() << answer;
    return 0.0;
  }
  return std::strtod(answer.c_str() + at + 15, nullptr);
}

Operator ring_operator(const PackedBasis& basis, std::uint64_t sites) {
  return OperatorBuilder<PackedBasis>(basis, basis)
      .terms(testing::heisenberg(sites, true))
      .particle_conservation(false)
      .build(MatrixFormat::Csr);
}

// sum_i z_i z_{i+1} on a basis, or z_i z on a tensor of it with one spin:
// the host's letters once per site and state.
Operator zz_operator(const PackedBasis& basis, std::uint64_t sites, std::string_view text) {
  std::vector<Coupling> couplings;
  for (std::uint64_t i = 0; i < sites; ++i) couplings.push_back(Coupling{{i, (i + 1) % sites}, 1.0});
  if (text == "z|z")
    for (Coupling& c : couplings) c.sites.back() = 0;
  return OperatorBuilder<PackedBasis>(basis, basis)
      .terms({OperatorSpec::from_product(OpProduct::from_text(text), couplings)})
      .build(MatrixFormat::Csr);
}

TEST(UserBasisThreads, HostCodeRunsOnlyOnTheCallingThread) {
  // 2^16 states: large enough for the builder to want workers.
  std::thread caller([] {
    expected_thread = std::this_thread::get_id();
    const auto ring = user_basis_registry().lookup(register_ring(16, true).handle);
    EXPECT_GT(ring->primary.len(), 4096u);
    const long before = operator_calls.load();
    EXPECT_EQ(zz_operator(ring->constrained, 16, "zz").rows(), 65536u);
    // As the first factor of a tensor with one more spin.
    const PackedBasis tensor(
        PackedTensorBasis::make({ring->constrained, PackedBasis(SpinBasisBuilder(1, 1).build())}));
    EXPECT_EQ(zz_operator(tensor, 16, "z|z").rows(), 131072u);
    EXPECT_GT(operator_calls.load() - before, 2 * 65536 * 16);
  });
  caller.join();
  EXPECT_EQ(foreign_calls.load(), 0);
}

// A model whose operator callback reaches the model's own operator cache
// while that cache is building: refused, not a deadlock.
const EdModel<PackedBasis>* reentered_model = nullptr;
std::string reentry_error;

std::int32_t reentering_letters(talvo_user_operator_result_32* io, char symbol, std::int32_t site,
                                std::int32_t, const std::uint32_t*) {
  if (reentered_model != nullptr && reentry_error.empty()) {
    try {
      reentered_model->materialize_with({}, MatrixFormat::Csr);
      reentry_error = "no error";
    } catch (const TalvoError& e) {
      reentry_error = e.what();
    }
  }
  return testing::host_spin_letter(io, symbol, site);
}

TEST(UserBasisThreads, OperatorCallbackReachingItsModelIsRefused) {
  const auto result = build_user_basis_32(json::read_request<UserBasis32RegistrationRequest>(
                                              R"({"sites":4,"states_per_site":2,"allowed_ops":"z+-"})", ""),
                                          reentering_letters, nullptr, nullptr, nullptr, 0);
  const EdModel<PackedBasis> model(user_basis_registry().lookup(result.handle)->primary,
                                   testing::heisenberg(4, true));
  reentered_model = &model;
  const Operator op = model.materialize_with({}, MatrixFormat::Csr);
  reentered_model = nullptr;
  EXPECT_EQ(op.rows(), 16u);
  EXPECT_EQ(
      reentry_error,
      "unsupported backend: model operator caches cannot be used from a callback during an operator build; a "
      "callback that runs while an operator is built may not reach the operator of a model on a user basis "
      "(whose build runs callbacks too, as the model being built does): make such calls after the build has "
      "returned");
}

struct Drive {
  std::string own_model;
  std::string release_text;
  std::string release_answer;
  void* seen = nullptr;
  int calls = 0;
};

// J(t) = 1: a constant ring; the first call releases the drive's own model
// through the command export, which must answer while the evolution goes on.
std::int32_t drive(void* user_data, double* out, std::size_t n, double) {
  auto* d = static_cast<Drive*>(user_data);
  d->seen = user_data;
  if (d->calls++ == 0 && !d->release_text.empty()) {
    char* answer = talvo_command_json(d->release_text.c_str());
    d->release_answer = answer;
    talvo_string_free(answer);
  }
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = 1.0;
    out[2 * k + 1] = 0.0;
  }
  return 0;
}

TEST(UserBasisThreads, ConcurrentDrivesAndBuildsOnOneUserBasis) {
  const std::string ring_handle = register_ring(8, false).handle;
  const auto ring = user_basis_registry().lookup(ring_handle);
  // A model over the user basis with the ring as its one component.
  EdModel<PackedBasis> model =
      EdModel<PackedBasis>(ring->primary, {})
          .with_components({PackedTermComponent{"J", testing::heisenberg(8, true), std::nullopt}});
  const std::string shared = register_model(std::move(model)).handle;
  // The first basis state.
  std::string vector = "[[1,0]";
  for (std::uint64_t i = 1; i < ring->primary.len(); ++i) vector += ",[0,0]";
  vector += "]";

  constexpr int kThreads = 8;
  std::vector<Drive> drives(kThreads);
  std::vector<std::string> answers(kThreads);
  std::vector<std::uint64_t> entries(kThreads);
  std::vector<double> energies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      expected_thread = std::this_thread::get_id();
      std::string handle = shared;
      if (i == 0) {
        // One thread evolves a model of its own and releases it from its
        // drive.
        handle =
            register_model(
                EdModel<PackedBasis>(ring->primary, {})
                    .with_components({PackedTermComponent{"J", testing::heisenberg(8, true), std::nullopt}}))
                .handle;
        drives[i].release_text = R"({"operation":"release_model","handle":")" + handle + "\"}";
      }
      const std::string request = R"({"handle":")" + handle + R"(","component_names":["J"],"vectors":[)" +
                                  vector + R"(],"initial_time":0,"evolution":{"times":[0.25,0.5]}})";
      char* answer = talvo_evolve_model_with_drive_json(request.c_str(), drive, &drives[i]);
      answers[i] = answer;
      talvo_string_free(answer);
      entries[i] = ring_operator(ring->primary, 8).nnz();
      energies[i] = ring_ground_energy(ring_handle, 8);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i].rfind(R"({"status":"ok","result":{"kind":"trajectory","dimension":256,)", 0), 0u)
        << answers[i];
    EXPECT_EQ(drives[i].seen, &drives[i]);
    EXPECT_GT(drives[i].calls, 0);
    EXPECT_EQ(entries[i], entries[0]);
    EXPECT_NEAR(energies[i], -3.651093408937, 1e-9);
  }
  EXPECT_EQ(drives[0].release_answer.rfind(R"({"status":"ok","result":{"kind":"released")", 0), 0u)
      << drives[0].release_answer;
  EXPECT_EQ(foreign_calls.load(), 0);
}

}  // namespace
}  // namespace talvo::capi
