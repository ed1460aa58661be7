/*
 * Builds the small chain models that operator tests share and compares their dense results. Bond
 * lists become couplings, couplings become terms, and a test hands the terms to an operator
 * builder.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/dense_backend.hpp"
#include "error/talvo_error.hpp"
#include "operator/operator.hpp"
#include "operator/operator_terms.hpp"
#include "test_support.hpp"

namespace talvo::testing {

inline OperatorSpec term(std::string_view text, std::vector<Coupling> couplings) {
  return OperatorSpec::from_product(OpProduct::from_text(text), std::move(couplings));
}

// Nearest-neighbour bonds (i, i + 1) of a chain, with (L - 1, 0) on a ring.
inline std::vector<Coupling> bonds(std::uint64_t sites, bool periodic, Complex coefficient) {
  // Four open sites give (0, 1), (1, 2), (2, 3); a ring adds (3, 0) through the modulo. A ring of
  // two lists its bond twice, as (0, 1) and (1, 0). `sites` must be at least 1.
  std::vector<Coupling> out;
  const std::uint64_t n = periodic ? sites : sites - 1;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(Coupling{{i, (i + 1) % sites}, coefficient});
  return out;
}

// J (zz + (+- + -+)/2) on every bond.
inline std::vector<OperatorSpec> heisenberg(std::uint64_t sites, bool periodic, double j = 1.0) {
  return {term("zz", bonds(sites, periodic, j)), term("+-", bonds(sites, periodic, 0.5 * j)),
          term("-+", bonds(sites, periodic, 0.5 * j))};
}

// -t (+- + -+) on every bond.
inline std::vector<OperatorSpec> hopping(std::uint64_t sites, bool periodic, double t = 1.0) {
  return {term("+-", bonds(sites, periodic, -t)), term("-+", bonds(sites, periodic, -t))};
}

// Ascending eigenvalues by the dense backend.
inline std::vector<double> spectrum(const Operator& op) {
  // The operator must be square and Hermitian, and small enough to hold densely.
  return backend::hermitian_eigenpairs(op.to_dense(), op.rows()).eigenvalues;
}

// The size assertion returns from this helper before `b` could be read past its end, but the
// calling test carries on.
inline void expect_dense_near(const std::vector<Complex>& a, const std::vector<Complex>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_NEAR(a[k].real(), b[k].real(), tol) << "entry " << k;
    EXPECT_NEAR(a[k].imag(), b[k].imag(), tol) << "entry " << k;
  }
}

}  // namespace talvo::testing
