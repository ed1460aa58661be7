/*
 * Runs driven evolution from registered model to result. A model is registered first, because the
 * request names it only by handle; the request is then read from JSON, and a C callback supplies
 * the coefficients as the states evolve. Numerical tests call execute_drive_evolution and inspect
 * the states, while refusals and the answer's format go through the exported C function and are
 * compared as text. A Drive passed as user data selects the callback's behaviour and records its
 * calls.
 */
#include "capi/drive_evolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi/registered_model.hpp"
#include "json/record.hpp"
#include "talvo/talvo.h"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

const Complex I(0.0, 1.0);

// What the drive saw, and how it answers.
struct Drive {
  int mode = 0;  // 0 cos t for every component, 1 leave the last imaginary part, 2 status 2
  void* seen_user_data = nullptr;
  int calls = 0;
};

std::int32_t drive(void* user_data, double* out, std::size_t n, double t) {
  auto* d = static_cast<Drive*>(user_data);
  d->seen_user_data = user_data;
  ++d->calls;
  if (d->mode == 2) return 2;
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = std::cos(t);
    // In mode 1 with n = 3, out[0] to out[4] are written and out[5] is left as it came, which is
    // enough for the whole set to be refused.
    if (d->mode == 0 || k + 1 < n) out[2 * k + 1] = 0.0;
  }
  return 0;
}

Operator diagonal(std::vector<double> d) {
  std::vector<Complex> values(d.size() * d.size());
  // Row-major storage puts entry i of the diagonal at i * size + i, so two entries land in slots 0
  // and 3.
  for (std::size_t i = 0; i < d.size(); ++i) values[i * d.size() + i] = d[i];
  return Operator::from_dense(d.size(), d.size(), std::move(values));
}

// An operator model of the named diagonal components on two states.
std::string operator_model(std::vector<std::string> names) {
  std::vector<QuantumComponent> components;
  // Grows by one per name, so {"a", "b"} gives diag(1, -1) and diag(2, -2), and components differ
  // in more than their names.
  double h = 1.0;
  for (std::string& name : names) {
    components.push_back({std::move(name), diagonal({h, -h}), {}});
    h += 1.0;
  }
  // With no names the model is one fixed operator without components, which the refusal of an
  // empty "component_names" list relies on.
  if (components.empty()) return register_model(PackedOperatorModel::make(diagonal({1.0, -1.0}))).handle;
  return register_model(PackedOperatorModel::parameterized(std::move(components), MatrixFormat::Csr)).handle;
}

// `names` is pasted in as raw JSON, so a test can list components in another order than the
// model's, or leave some out. Both start vectors, (1, 1)/√2 and (0.6, 0.8i), have norm one.
DriveEvolutionRequest request(const std::string& handle, const std::string& names, bool imaginary) {
  return json::read_request<DriveEvolutionRequest>(
      R"({"handle":")" + handle + R"(","component_names":)" + names +
          R"(,"vectors":[[[0.7071067811865476,0],[0.7071067811865476,0]],[[0.6,0],[0,0.8]]],
             "initial_time":0,"evolution":{"times":[0.5,1,2],"imaginary_time":)" +
          (imaginary ? "true" : "false") + "}}",
      "");
}

// The export's answer to a request, as text.
std::string answer(const DriveEvolutionRequest& r, Drive& d) {
  std::string text = json::write_value(r);
  char* raw = talvo_evolve_model_with_drive_json(text.c_str(), drive, &d);
  // The text is copied before talvo_string_free releases the buffer; `raw` must not be read after
  // that.
  std::string out(raw);
  talvo_string_free(raw);
  return out;
}

TEST(DriveEvolution, SigmaZUnderCosineFollowsTheIntegratedPhase) {
  // H(t) = cos t σz: the phase of each component is ∓ sin t.
  Drive d;
  const auto result = execute_drive_evolution(request(operator_model({"g"}), R"(["g"])", false), drive, &d);
  EXPECT_EQ(d.seen_user_data, &d);
  EXPECT_EQ(result.dimension, 2u);
  ASSERT_EQ(result.times, (std::vector<double>{0.5, 1, 2}));
  ASSERT_EQ(result.states.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    // H(t) commutes with itself at all times, so the phase is the integral of cos from the initial
    // time 0 to t, which is sin t. At t = 0.5, s is about 0.479, and the upper entry turns by -s,
    // the lower by +s.
    const double s = std::sin(result.times[k]);
    const auto first = result.states[k].vector(0);
    EXPECT_LT(std::abs(first[0] - std::exp(-I * s) / std::sqrt(2.0)), 1e-7);
    EXPECT_LT(std::abs(first[1] - std::exp(I * s) / std::sqrt(2.0)), 1e-7);
    const auto second = result.states[k].vector(1);
    EXPECT_LT(std::abs(second[0] - 0.6 * std::exp(-I * s)), 1e-7);
    // This entry starts at 0.8i, hence the extra factor I.
    EXPECT_LT(std::abs(second[1] - 0.8 * I * std::exp(I * s)), 1e-7);
  }
}

TEST(DriveEvolution, ImaginaryTimeKeepsEveryNorm) {
  Drive d;
  const auto result =
      execute_drive_evolution(request(operator_model({"a", "b"}), R"(["a","b"])", true), drive, &d);
  for (const auto& batch : result.states)
    for (std::size_t j = 0; j < batch.size(); ++j) {
      double norm = 0.0;
      // std::norm is the squared magnitude, so the sum is the squared norm: 0.36 + 0.64 = 1 for
      // the second start vector.
      for (const Complex& z : batch.vector(j)) norm += std::norm(z);
      EXPECT_NEAR(norm, 1.0, 1e-10);
    }
  // The state moves towards the lower level of H(t) = cos t (σz + 2σz)
  // while cos t > 0: the second entry grows.
  EXPECT_GT(std::abs(result.states[0].vector(0)[1]), std::sqrt(0.5));
}

TEST(DriveEvolution, RefusalsNameWhatFailed) {
  struct Case {
    std::vector<std::string> components;
    const char* names;
    int mode;
    const char* error;
  };
  // The expected texts are compared as raw JSON, so quotes inside a message keep their
  // backslashes. Cases differ in what fails: the order of names, a missing name, a model without
  // components, an unwritten value, and a status from the callback.
  const Case cases[] = {
      {{"J", "h"},
       R"(["h","J"])",
       0,
       R"(invalid options: drive component order mismatch: expected [\"J\", \"h\"], received [\"h\", \"J\"])"},
      {{"J", "h"},
       R"(["J"])",
       0,
       R"(invalid options: drive component order mismatch: expected [\"J\", \"h\"], received [\"J\"])"},
      {{},
       "[]",
       0,
       "invalid options: time-dependent evolution requires at least one operator component; the driven "
       "evolution "
       "writes the coefficients of the model's named components, and this model has none: create it with "
       "\\\"components\\\" (in create_model [{\\\"name\\\": \\\"h\\\", \\\"terms\\\": [...]}], in "
       "create_operator_model [{\\\"name\\\": \\\"h\\\", \\\"operator\\\": {...}}]), put the terms to drive "
       "there (terms outside them stay fixed) and list the names in component_names"},
      {{"a", "b", "c"},
       R"(["a","b","c"])",
       1,
       "invalid options: time-dependent coefficient callback did not return 3 finite values"},
      {{"a"}, R"(["a"])", 2, "invalid options: drive callback returned status 2 at time 0"},
  };
  for (const Case& c : cases) {
    // A fresh Drive for each case keeps one case's mode out of the next.
    Drive d;
    d.mode = c.mode;
    EXPECT_EQ(answer(request(operator_model(c.components), c.names, false), d),
              std::string(R"({"status":"error","error":")") + c.error + "\"}");
  }
  Drive d;
  EXPECT_EQ(answer(request("999999", "[]", false), d),
            R"({"status":"error","error":"invalid options: model handle 999999 is not registered"})");
  // An unknown handle is refused before the callback runs at all.
  EXPECT_EQ(d.calls, 0);
}

TEST(DriveEvolution, AnswersATrajectory) {
  Drive d;
  const std::string text = answer(request(operator_model({"g"}), R"(["g"])", false), d);
  // rfind from position 0 matches only a prefix, so the header is pinned while the states after it
  // stay free. The requested time 1 is answered as 1.0.
  EXPECT_EQ(
      text.rfind(R"({"status":"ok","result":{"kind":"trajectory","dimension":2,"times":[0.5,1.0,2.0],)", 0),
      0u)
      << text;
}

}  // namespace
}  // namespace talvo::capi
