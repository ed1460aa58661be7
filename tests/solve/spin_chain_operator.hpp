#pragma once

// Test Hamiltonians on spin chains, assembled straight from the basis
// transitions: every state, every bond term, each image mapped to its
// index, the entries collected as triplets.

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator.hpp"

namespace talvo::testing {

struct BondTerm {
  std::string text;
  std::vector<std::uint64_t> sites;
  Complex coefficient;
};

inline Operator chain_operator(const SpinBasis1D& basis, const std::vector<BondTerm>& terms,
                               MatrixFormat format) {
  const std::uint64_t n = basis.len();
  std::vector<Triplet> triplets;
  triplets.reserve(static_cast<std::size_t>(n) * (terms.size() / 2 + 1));
  for (std::uint64_t col = 0; col < n; ++col) {
    const PackedState source = basis.state(col);
    const std::uint64_t orbit = basis.transition_orbit_size(source);
    for (const BondTerm& term : terms) {
      basis.visit_local_unreduced_transitions(
          source, term.text, Sites(term.sites), [&](const PackedState& image, Complex amplitude) {
            if (const auto target = basis.index_transition(image, orbit)) {
              triplets.push_back({target->index, col, term.coefficient * amplitude * target->factor});
            }
          });
    }
  }
  return Operator::from_triplets(n, n, std::move(triplets), format);
}

// S.S on the bonds of a ring (spin one-half, Sz/S+/S- convention).
inline std::vector<BondTerm> heisenberg_ring(std::uint64_t sites) {
  std::vector<BondTerm> terms;
  for (std::uint64_t i = 0; i < sites; ++i) {
    const std::uint64_t j = (i + 1) % sites;
    terms.push_back({"zz", {i, j}, {1.0, 0.0}});
    terms.push_back({"+-", {i, j}, {0.5, 0.0}});
    terms.push_back({"-+", {i, j}, {0.5, 0.0}});
  }
  return terms;
}

// The Heisenberg ring at half filling.
inline Operator heisenberg_operator(std::uint64_t sites, MatrixFormat format) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).magnetization(sites / 2).build();
  return chain_operator(basis, heisenberg_ring(sites), format);
}

// Open transverse-field chain: -zz on the bonds and -`field` ("x" or "y") on
// the sites, Pauli matrices, full basis.
inline Operator transverse_field_operator(std::uint64_t sites, const std::string& field,
                                          MatrixFormat format) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).normalization(SpinNormalization::Pauli).build();
  std::vector<BondTerm> terms;
  for (std::uint64_t i = 0; i + 1 < sites; ++i) terms.push_back({"zz", {i, i + 1}, {-1.0, 0.0}});
  for (std::uint64_t i = 0; i < sites; ++i) terms.push_back({field, {i}, {-1.0, 0.0}});
  return chain_operator(basis, terms, format);
}

}  // namespace talvo::testing
