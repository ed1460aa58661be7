#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator_builder.hpp"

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

}  // namespace talvo::bench
