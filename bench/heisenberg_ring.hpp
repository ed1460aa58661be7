#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator_builder.hpp"
#include "talvo/talvo.h"

namespace talvo::bench {

// The terms of the Heisenberg ring: S.S on every bond ("zz" 1, "+-" and
// "-+" 1/2).
inline std::vector<OperatorSpec> heisenberg_ring_terms(std::uint64_t sites) {
  std::vector<Coupling> zz, half;
  for (std::uint64_t i = 0; i < sites; ++i) {
    zz.push_back(Coupling{{i, (i + 1) % sites}, 1.0});
    half.push_back(Coupling{{i, (i + 1) % sites}, 0.5});
  }
  return {OperatorSpec::from_product(OpProduct::from_text("zz"), zz),
          OperatorSpec::from_product(OpProduct::from_text("+-"), half),
          OperatorSpec::from_product(OpProduct::from_text("-+"), half)};
}

// The Heisenberg ring on a spin one-half basis, in csr.
inline std::shared_ptr<const Operator> heisenberg_ring_csr(const SpinBasis1D& basis, std::uint64_t sites) {
  return std::make_shared<const Operator>(OperatorBuilder<SpinBasis1D>(basis, basis)
                                              .terms(heisenberg_ring_terms(sites))
                                              .build(MatrixFormat::Csr));
}

// The half-filling basis of a ring.
inline SpinBasis1D half_filling_basis(std::uint64_t sites) {
  return SpinBasisBuilder(sites, 1).magnetization(sites / 2).build();
}

// The answer of talvo_command_json to `request`, as text.
inline std::string command_answer(const std::string& request) {
  char* answer = talvo_command_json(request.c_str());
  std::string out = answer;
  talvo_string_free(answer);
  return out;
}

// The "basis" and "terms" fields of a request for the Heisenberg ring of
// `sites` spins one-half at Sz = 0 (S.S on every bond), without braces.
inline std::string heisenberg_ring_fields(std::uint64_t sites) {
  std::string zz;
  std::string half;
  for (std::uint64_t i = 0; i < sites; ++i) {
    std::string bond = "[";
    bond += std::to_string(i);
    bond += ',';
    bond += std::to_string((i + 1) % sites);
    bond += "]}";
    if (i) {
      zz += ',';
      half += ',';
    }
    zz += R"({"coefficient":[1,0],"sites":)";
    zz += bond;
    half += R"({"coefficient":[0.5,0],"sites":)";
    half += bond;
  }
  std::string fields = R"("basis":{"kind":"spin","sites":)";
  fields += std::to_string(sites);
  fields += R"(,"up":)";
  fields += std::to_string(sites / 2);
  fields += R"(},"terms":[{"product":{"local":["z","z"]},"couplings":[)";
  fields += zz;
  fields += R"(]},{"product":{"local":["raising","lowering"]},"couplings":[)";
  fields += half;
  fields += R"(]},{"product":{"local":["lowering","raising"]},"couplings":[)";
  fields += half;
  fields += "]}]";
  return fields;
}

}  // namespace talvo::bench
