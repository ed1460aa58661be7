// Builds the Heisenberg ring H = J sum_i S_i . S_{i+1} of 16 spins one-half
// (periodic) in the Sz = 0 sector and prints its ground energy.
#include <chrono>
#include <cstdio>
#include <vector>

#include "basis/spin_basis.hpp"
#include "operator/operator_builder.hpp"
#include "operator/operator_terms.hpp"
#include "solve/eigsh.hpp"

int main() {
  using namespace talvo;
  const std::uint64_t sites = 16;
  const double j = 1.0;
  const auto start = std::chrono::steady_clock::now();

  // Eight of the sixteen spins up: total Sz = 0.
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();

  // S_i . S_j = Sz_i Sz_j + (S+_i S-_j + S-_i S+_j) / 2 on every bond of the ring.
  std::vector<Coupling> zz;
  std::vector<Coupling> flip;
  for (std::uint64_t i = 0; i < sites; ++i) {
    zz.push_back({{i, (i + 1) % sites}, j});
    flip.push_back({{i, (i + 1) % sites}, 0.5 * j});
  }
  std::vector<OperatorSpec> terms;
  terms.push_back(OperatorSpec::from_product(OpProduct::from_text("zz"), zz));
  terms.push_back(OperatorSpec::from_product(OpProduct::from_text("+-"), flip));
  terms.push_back(OperatorSpec::from_product(OpProduct::from_text("-+"), flip));
  const Operator h =
      OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(terms)).build(MatrixFormat::Csr);

  // The lowest eigenpair by Lanczos.
  EigshOptions options;
  options.eigenpairs = 1;
  options.target = eigsh_target::SmallestAlgebraic{};
  options.tolerance = 1e-10;
  options.max_iterations = 1000;
  const Eigensystem ground = solve::eigsh(h, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("Heisenberg ring, L=%llu, Sz=0: %llu states, %llu matrix entries\n",
              static_cast<unsigned long long>(sites), static_cast<unsigned long long>(basis.len()),
              static_cast<unsigned long long>(h.nnz()));
  std::printf("  ground energy E0/J = %.10f (per site %.10f)\n", ground.eigenvalues[0] / j,
              ground.eigenvalues[0] / (j * static_cast<double>(sites)));
  std::printf("  residual %.1e after %llu iterations, %.2f s\n", ground.residuals[0],
              static_cast<unsigned long long>(ground.iterations), seconds);
  return 0;
}
