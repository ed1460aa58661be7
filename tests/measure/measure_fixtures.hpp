#pragma once

// Ground states of small lattice models placed in the full tensor-product
// space at their states' integer values.

#include <cstdint>
#include <vector>

#include "backend/dense_backend.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "operator/model_terms.hpp"
#include "operator/operator_builder.hpp"
#include "solve/eigsh.hpp"

namespace talvo::testing {

// Checks an InvalidOptions or DimensionMismatch error by its message text.
template <typename F>
void expect_invalid(F&& f, const std::string& text) {
  expect_error(std::forward<F>(f), ErrorKind::InvalidOptions, "invalid options: " + text);
}
template <typename F>
void expect_mismatch(F&& f, const std::string& text) {
  expect_error(std::forward<F>(f), ErrorKind::DimensionMismatch, "dimension mismatch: " + text);
}

// `ground`, the lowest eigenvector of an operator on `basis`, scattered to
// positions basis.state(i) of the 2^sites product space.
template <typename B>
std::vector<Complex> scattered(const B& basis, const std::vector<Complex>& ground, std::uint64_t sites) {
  std::vector<Complex> psi(std::uint64_t{1} << sites);
  for (std::uint64_t i = 0; i < basis.len(); ++i) psi[static_cast<std::uint64_t>(basis.state(i))] = ground[i];
  return psi;
}

// Heisenberg ring at zero magnetisation.
inline std::vector<Complex> heisenberg_ground_state(std::uint64_t sites) {
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).magnetization(sites / 2).build();
  const Operator h =
      OperatorBuilder<SpinBasis1D>(basis, basis).terms(heisenberg(sites, true)).build(MatrixFormat::Csr);
  EigshOptions options;
  options.eigenpairs = 1;
  options.tolerance = 1e-13;
  options.max_iterations = 2000;
  return scattered(basis, solve::eigsh(h, options).eigenvectors.at(0), sites);
}

// `particles` spinless fermions hopping with amplitude 1 on an open chain.
inline std::vector<Complex> fermion_chain_ground_state(std::uint64_t sites, std::uint64_t particles) {
  const SpinlessFermionBasis1D basis = SpinlessFermionBasisBuilder(sites).particles(particles).build();
  // c_i c+_j = -c+_j c_i: the Hermitian partner of "+-" with -1 is "-+" with +1.
  const Operator h = OperatorBuilder<SpinlessFermionBasis1D>(basis, basis)
                         .terms({term("+-", bonds(sites, false, -1.0)), term("-+", bonds(sites, false, 1.0))})
                         .build(MatrixFormat::Csr);
  return scattered(basis, backend::hermitian_eigenpairs(h.to_dense(), h.rows()).eigenvectors[0], sites);
}

}  // namespace talvo::testing
