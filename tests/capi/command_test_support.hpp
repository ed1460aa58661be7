#pragma once

// Commands run in-process from request texts, and models registered from a
// "create_model" request text through the model builders.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "capi/dispatch.hpp"
#include "capi/registered_model.hpp"

namespace talvo::capi::testing {

inline CommandResult run_command(std::string_view text) {
  return execute_command(read_command_request(text, "invalid binding command: "));
}

template <class Result>
Result run_as(std::string_view text) {
  return std::get<Result>(run_command(text));
}

// The handle of a model built and registered from a create_model request.
inline std::string create_model(std::string_view text) {
  CommandRequest request = read_command_request(text, "invalid binding command: ");
  auto& c = std::get<command::CreateModel>(request);
  return register_model(build_registered_parameterized_model(c.basis, std::move(c.terms),
                                                             std::move(c.components), model_checks(c.checks),
                                                             std::move(c.site_permutation)))
      .handle;
}

// The Heisenberg ring of spin one-half (hopping and zz bonds), or the
// hopping ring of spinless fermions, as a request's "terms" array.
inline std::string ring_terms(int sites, bool fermions, double scale = 1.0) {
  std::string out = "[";
  const auto term = [&](std::string_view local, double c) {
    std::string t = R"({"product":{"local":)" + std::string(local) + R"(},"couplings":[)";
    for (int i = 0; i < sites; ++i) {
      if (i) t += ",";
      t += R"({"coefficient":[)";
      t += std::to_string(c * scale);
      t += ",0],\"sites\":[";
      t += std::to_string(i);
      t += ",";
      t += std::to_string((i + 1) % sites);
      t += "]}";
    }
    return t + "]}";
  };
  out += term(R"(["raising","lowering"])", fermions ? -1.0 : 0.5) + ",";
  out += term(R"(["lowering","raising"])", fermions ? 1.0 : 0.5);
  if (!fermions) {
    out += ",";
    out += term(R"(["z","z"])", 1.0);
  }
  return out + "]";
}

inline std::string translation(int sites, int sector) {
  std::string out = R"({"destinations":[)";
  for (int i = 0; i < sites; ++i) {
    if (i) out += ",";
    out += std::to_string((i + 1) % sites);
  }
  return out + "],\"sector\":" + std::to_string(sector) + "}";
}

}  // namespace talvo::capi::testing
