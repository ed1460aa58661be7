#pragma once

// The 8-site Heisenberg ring at up count 4 (70 states) with the Lanczos
// decomposition of a seeded start vector run to breakdown, so its Krylov
// space is invariant and its Krylov formulas are exact. Built once.

#include <vector>

#include "backend/dense_backend.hpp"
#include "solve/krylov_kernels.hpp"
#include "solve/lanczos_ritz.hpp"
#include "solve/spin_chain_operator.hpp"

namespace talvo::testing {

struct HeisenbergLanczos {
  SpinBasis1D basis = SpinBasisBuilder(8, 1).magnetization(4).build();
  Operator h = chain_operator(basis, heisenberg_ring(8), MatrixFormat::Csr);
  std::vector<Complex> dense = h.to_dense();
  std::vector<Complex> q0 = solve::deterministic_start(70, 1);
  solve::LanczosRitzDecomposition ritz = solve::lanczos_ritz(h, q0, {70, 1e-10});

  // exp(c H) x from the dense spectral exponential.
  std::vector<Complex> exact_exponential(Complex c, const std::vector<Complex>& x) const {
    const std::vector<Complex> e = backend::spectral_exponential(dense, 70, c);
    std::vector<Complex> y(70);
    for (std::size_t r = 0; r < 70; ++r) {
      for (std::size_t k = 0; k < 70; ++k) y[r] += e[r * 70 + k] * x[k];
    }
    return y;
  }
};

inline const HeisenbergLanczos& heisenberg_lanczos() {
  static const HeisenbergLanczos instance;
  return instance;
}

}  // namespace talvo::testing
