/*
 * Checks the entanglement of a subsystem along independent routes: reduced density matrices, their
 * spectra, the spectrum on the smaller side of the cut, and the entropies taken from those
 * spectra. Small states have hand-computed answers, while larger chains are compared with a
 * one-particle calculation or with the dense route. Spectra are in ascending order, and several
 * comparisons depend on that. The remaining tests cover the refusals, the tolerances relative to a
 * density's scale, and requests too large to allocate.
 */
#include "measure/entanglement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backend/dense_backend.hpp"
#include "measure/measure_fixtures.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::expect_invalid;
using testing::expect_mismatch;
using Dims = std::vector<std::uint64_t>;

const double kLn2 = std::log(2.0);

// ASSERT_EQ leaves only this helper, not the calling test, so after a length mismatch the caller
// goes on with its next statement.
void expect_values_near(const std::vector<double>& a, const std::vector<double>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol) << "entry " << k;
}

// rho_A by the definition: sum over F, F' with b(F) = b(F').
std::vector<Complex> reference_partial_trace(const std::vector<Complex>& psi, const Dims& dims,
                                             const Dims& retained) {
  const SubsystemIndexMap map = measure::subsystem_index_map(dims, retained);
  double nu = 0.0;
  for (const Complex z : psi) nu += std::norm(z);
  const std::uint64_t r = map.retained_dimension;
  std::vector<Complex> rho(r * r);
  for (std::uint64_t f = 0; f < psi.size(); ++f) {
    for (std::uint64_t g = 0; g < psi.size(); ++g) {
      if (map.environment_index[f] == map.environment_index[g]) {
        rho[map.retained_index[f] * r + map.retained_index[g]] += psi[f] * std::conj(psi[g]) / nu;
      }
    }
  }
  return rho;
}

TEST(Entanglement, BellPairAndProductState) {
  const double h = std::sqrt(0.5);
  struct Case {
    std::vector<Complex> psi;
    std::vector<Complex> rho;
    std::vector<double> spectrum;
    double von_neumann;
  };
  // The second state has squared norm 4 and must still give a pure density of trace 1. Its
  // spectrum lists the zero first because eigenvalues ascend, and its entropy is 0.
  const std::vector<Case> cases{
      {{h, 0, 0, h}, {0.5, 0, 0, 0.5}, {0.5, 0.5}, kLn2},
      {{2, 0, 0, 0}, {1, 0, 0, 0}, {0, 1}, 0.0},
  };
  for (const Case& c : cases) {
    testing::expect_dense_near(measure::partial_trace_subsystem(c.psi, Dims{2, 2}, Dims{0}), c.rho, 1e-15);
    const auto spectrum = measure::entanglement_spectrum_subsystem(c.psi, Dims{2, 2}, Dims{0});
    expect_values_near(spectrum, c.spectrum, 1e-15);
    EXPECT_NEAR(measure::entropy_from_spectrum(spectrum, std::nullopt), c.von_neumann, 1e-15);
  }
  const auto bell = measure::entanglement_spectrum_subsystem(cases[0].psi, Dims{2, 2}, Dims{0});
  // Order 2 gives -ln(0.25 + 0.25) = ln 2, the same as von Neumann, since the two eigenvalues are
  // equal.
  EXPECT_NEAR(measure::entropy_from_spectrum(bell, 2.0), kLn2, 1e-15);
}

TEST(Entanglement, WState) {
  const double w = 1.0 / std::sqrt(3.0);
  // The amplitudes sit at F = 1, 2 and 4, one occupied site each. Site 0 is occupied in one of
  // three equal terms, hence 1/3 and 2/3, and order 2 gives -ln(1/9 + 4/9) = ln(9/5).
  const std::vector<Complex> psi{0, w, w, 0, w, 0, 0, 0};
  const auto spectrum = measure::entanglement_spectrum_subsystem(psi, Dims{2, 2, 2}, Dims{0});
  expect_values_near(spectrum, {1.0 / 3.0, 2.0 / 3.0}, 1e-15);
  EXPECT_NEAR(measure::entropy_from_spectrum(spectrum, std::nullopt), 0.6365141682948128, 1e-14);
  EXPECT_NEAR(measure::entropy_from_spectrum(spectrum, 2.0), std::log(9.0 / 5.0), 1e-14);
  EXPECT_NEAR(std::log(9.0 / 5.0), 0.5877866649021191, 1e-15);
  // Retaining sites 1 and 2, the smaller side is site 0.
  const auto canonical =
      measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, Dims{2, 2, 2}, Dims{1, 2}, {});
  expect_values_near(canonical, spectrum, 1e-15);
}

// Peschel: for a Gaussian state the entropy of A is that of the eigenvalues
// of the correlation matrix restricted to A.
TEST(Entanglement, FermionChainMatchesTheCorrelationMatrix) {
  constexpr std::uint64_t sites = 8;
  const std::vector<Complex> psi = testing::fermion_chain_ground_state(sites, 3);

  // The same chain in one-particle form; its three lowest orbitals are filled.
  std::vector<Complex> hopping(sites * sites);
  // The loop stops one site early, so the chain has open ends: there is no hop between the last
  // site and the first.
  for (std::uint64_t i = 0; i + 1 < sites; ++i)
    hopping[i * sites + i + 1] = hopping[(i + 1) * sites + i] = -1.0;
  const HermitianEigensystem orbitals = backend::hermitian_eigenpairs(hopping, sites);
  const Dims retained{0, 2, 5};
  std::vector<Complex> correlation(retained.size() * retained.size());
  for (std::size_t i = 0; i < retained.size(); ++i) {
    for (std::size_t j = 0; j < retained.size(); ++j) {
      // Taking the first three eigenvectors as the filled orbitals relies on the eigensolver
      // returning ascending eigenvalues.
      for (std::size_t k = 0; k < 3; ++k) {
        correlation[i * retained.size() + j] +=
            std::conj(orbitals.eigenvectors[k][retained[i]]) * orbitals.eigenvectors[k][retained[j]];
      }
    }
  }
  double peschel = 0.0;
  // Each eigenvalue is the occupation of an independent mode and adds a two-outcome entropy. The
  // logarithms need it strictly between 0 and 1, which this choice of three sites provides.
  for (const double nu : backend::hermitian_eigenpairs(correlation, retained.size()).eigenvalues) {
    peschel -= nu * std::log(nu) + (1.0 - nu) * std::log(1.0 - nu);
  }
  // Pins the reference itself, so that an error in the one-particle calculation cannot pass
  // unnoticed as agreement.
  EXPECT_NEAR(peschel, 1.674433305298633, 1e-12);

  const Dims dims(sites, 2);
  std::vector<std::uint64_t> all(sites);
  for (std::uint64_t s = 0; s < sites; ++s) all[s] = s;
  const std::vector<NoncommutingGroup> fermions{NoncommutingGroup(all, -1.0)};
  // Listing the retained sites in reverse changes the phases but not the entropy, so both orders
  // must match the same reference.
  for (const Dims& order : {Dims{0, 2, 5}, Dims{5, 2, 0}}) {
    const auto with_phases =
        measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, dims, order, fermions);
    EXPECT_NEAR(measure::entropy_from_spectrum(with_phases, std::nullopt), peschel, 1e-12);
    // Sites 0, 2 and 5 are not adjacent, so leaving out the exchange signs gives a different
    // entropy; the second value shows that the phases really take effect.
    const auto plain =
        measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, dims, order, {});
    EXPECT_NEAR(measure::entropy_from_spectrum(plain, std::nullopt), 1.4570184504048718, 1e-12);
  }
}

// The block route (nonzero pattern of a sector state, real and complex)
// against the definition and the dense spectrum.
TEST(Entanglement, SectorStateBlocksAgreeWithTheDenseRoute) {
  constexpr std::uint64_t sites = 12;
  const std::vector<Complex> real_psi = testing::heisenberg_ground_state(sites);
  std::vector<Complex> complex_psi(real_psi);
  // Since f is the sum of 2^s over the occupied sites, this phase is a product of single-site
  // phases. The amplitudes become complex while the spectrum stays that of the real state.
  for (std::uint64_t f = 0; f < complex_psi.size(); ++f) complex_psi[f] *= std::polar(1.0, 0.37 * f);
  const Dims dims(sites, 2);
  // The cast gives both pointers one type; a braced list of mixed pointer types would not compile
  // in this loop.
  for (const std::vector<Complex>* psi :
       {&real_psi, static_cast<const std::vector<Complex>*>(&complex_psi)}) {
    // One cut takes the contiguous half, 64 by 64; the other takes three scattered sites in no
    // sorted order, 8 by 512.
    for (const Dims& retained : {Dims{0, 1, 2, 3, 4, 5}, Dims{7, 3, 10}}) {
      const auto rho = measure::partial_trace_subsystem(*psi, dims, retained);
      const std::uint64_t r = std::uint64_t{1} << retained.size();
      const auto dense = measure::density_matrix_spectrum(rho, r);
      expect_values_near(measure::entanglement_spectrum_subsystem(*psi, dims, retained), dense, 1e-12);
      // The double loop over 4096 by 4096 index pairs runs for this cut only.
      if (retained.size() == 3) {
        testing::expect_dense_near(rho, reference_partial_trace(*psi, dims, retained), 1e-14);
      }
    }
    // For a pure state the two halves share their nonzero spectrum, so the first six sites and the
    // last six must give one entropy.
    const auto half = measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(
        *psi, dims, Dims{0, 1, 2, 3, 4, 5}, {});
    // The ground state of the ring is a singlet: its half-chain entropy.
    EXPECT_NEAR(
        measure::entropy_from_spectrum(half, std::nullopt),
        measure::entropy_from_spectrum(
            measure::entanglement_spectrum_subsystem(*psi, dims, Dims{6, 7, 8, 9, 10, 11}), std::nullopt),
        1e-12);
  }
}

TEST(Entanglement, MixedDimensionsAndDensities) {
  const Dims dims{2, 3, 2};
  std::vector<Complex> psi(12);
  // Smooth but unrelated real and imaginary parts leave no symmetry that could hide a swapped
  // index or a missing conjugate.
  for (std::size_t f = 0; f < psi.size(); ++f) psi[f] = Complex(std::sin(1.0 + f), std::cos(2.0 * f));
  // The middle site has environment sites on both sides, so its digit is neither the fastest nor
  // the slowest in F.
  const Dims retained{1};
  const auto rho = measure::partial_trace_subsystem(psi, dims, retained);
  testing::expect_dense_near(rho, reference_partial_trace(psi, dims, retained), 1e-14);

  // The density of the same state, with trace 2: the reduced matrix is rho.
  std::vector<Complex> density(144);
  for (std::size_t i = 0; i < 12; ++i)
    for (std::size_t j = 0; j < 12; ++j) density[i * 12 + j] = psi[i] * std::conj(psi[j]);
  double trace = 0.0;
  // Steps of 13 = 12 + 1 walk the diagonal of the 12 by 12 matrix.
  for (std::size_t i = 0; i < 12; ++i) trace += density[i * 13].real();
  for (Complex& z : density) z *= 2.0 / trace;
  testing::expect_dense_near(measure::partial_trace_density_subsystem(density, dims, retained), rho, 1e-14);

  for (const auto& [imaginary, passes] : {std::pair{1e-9, false}, std::pair{1e-11, true}}) {
    std::vector<Complex> shifted = density;
    shifted[0] += Complex(0.0, imaginary);
    const auto run = [&] { measure::partial_trace_density_subsystem(shifted, dims, retained); };
    if (passes) {
      EXPECT_NO_THROW(run());
    } else {
      expect_invalid(run, "density matrix must have a positive real trace");
    }
  }
  std::vector<Complex> skew = density;
  // Only element (0, 1) changes, so its mirror (1, 0) no longer matches; the trace is left as it
  // was, which isolates the Hermiticity test.
  skew[1] += 1e-9;
  expect_invalid([&] { measure::partial_trace_density_subsystem(skew, dims, retained); },
                 "density matrix must be Hermitian");
  expect_mismatch(
      [&] { measure::partial_trace_density_subsystem(std::vector<Complex>(143), dims, retained); },
      "density shape does not match the product of local dimensions");
}

TEST(Entanglement, StateErrorsComeBeforeAnyLargeAllocation) {
  expect_invalid(
      [] {
        measure::partial_trace_subsystem(std::vector<Complex>(4), Dims{2, 2}, Dims{0});
      },
      "state must have positive finite norm");
  expect_mismatch(
      [] {
        measure::entanglement_spectrum_subsystem(std::vector<Complex>(3), Dims{2, 2}, Dims{0});
      },
      "state length does not match the product of local dimensions");
  // 2^60 states: the length check refuses the request without building tables.
  const Dims huge(60, 2);
  // Four amplitudes against 2^60 states: the comparison has to be made before any index or phase
  // table is sized from the layout.
  const std::vector<Complex> short_state(4, 1.0);
  expect_mismatch([&] { measure::partial_trace_subsystem(short_state, huge, Dims{0}); },
                  "state length does not match the product of local dimensions");
  const std::vector<NoncommutingGroup> groups{NoncommutingGroup({0, 1}, -1.0)};
  expect_mismatch(
      [&] {
        measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(short_state, huge, Dims{0},
                                                                           groups);
      },
      "state length does not match the noncommuting subsystem layout");
  expect_mismatch(
      [] { measure::partial_trace_density_subsystem(std::vector<Complex>(16), Dims(40, 2), Dims{0}); },
      "density shape does not match the product of local dimensions");
}

TEST(Entanglement, SchmidtSideSelection) {
  std::vector<Complex> psi(8);
  for (std::size_t f = 0; f < 8; ++f) psi[f] = Complex(1.0 + f, 0.5 * f);
  // (2, 4) retaining site 1: the environment, site 0, is the smaller side.
  const auto small =
      measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, Dims{2, 4}, Dims{1}, {});
  expect_values_near(small, measure::entanglement_spectrum_subsystem(psi, Dims{2, 4}, Dims{0}), 1e-15);
  // Equal sides: site 0 whichever site is retained.
  const std::vector<Complex> four(psi.begin(), psi.begin() + 4);
  // On a tie both calls answer from site 0's side; the spectra of the two sides agree anyway, so
  // the caller sees no difference beyond rounding.
  for (const Dims& retained : {Dims{0}, Dims{1}}) {
    expect_values_near(
        measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(four, Dims{2, 2}, retained, {}),
        measure::entanglement_spectrum_subsystem(four, Dims{2, 2}, Dims{0}), 1e-15);
  }
}

// With exchange groups the spectrum on the smaller side is that of the
// retained sites' reduced density after the phases of the caller's cut, for
// states without a definite parity per group and either side smaller.
TEST(Entanglement, CanonicalSpectrumKeepsTheCutsExchangeOrder) {
  struct Case {
    Dims dims;
    Dims retained;
    std::vector<NoncommutingGroup> groups;
  };
  const Dims all5{0, 1, 2, 3, 4};
  // Row one retains 4 of 8 states, so the environment, of dimension 2, is smaller. Row three
  // retains 2 of 32, so the retained side is. Row four is a tie at 4 by 4. The fifth row mixes in
  // a site of dimension 3 outside its group and a phase of i, and the last has two groups that
  // interleave across the cut.
  const std::vector<Case> cases{
      {{2, 2, 2}, {0, 1}, {NoncommutingGroup({0, 1, 2}, -1.0)}},
      {{2, 2, 2, 2, 2}, {4, 0, 2}, {NoncommutingGroup(all5, -1.0)}},
      {{2, 2, 2, 2, 2}, {3}, {NoncommutingGroup(all5, -1.0)}},
      {{2, 2, 2, 2}, {3, 1}, {NoncommutingGroup({0, 1, 2, 3}, -1.0)}},
      {{2, 3, 2, 2}, {2, 0, 3}, {NoncommutingGroup({0, 2, 3}, Complex(0.0, 1.0))}},
      {{2, 2, 2, 2, 2}, {1, 4, 0}, {NoncommutingGroup({0, 4}, -1.0), NoncommutingGroup({1, 2, 3}, -1.0)}},
  };
  for (const Case& c : cases) {
    std::uint64_t full = 1;
    for (const std::uint64_t d : c.dims) full *= d;
    std::vector<Complex> psi(full);
    // The amplitudes spread over even and odd occupations alike, so the test does not lean on a
    // definite parity, under which some exchange signs could cancel.
    for (std::uint64_t f = 0; f < full; ++f) psi[f] = Complex(std::sin(1.7 * f + 0.3), std::cos(0.9 * f * f));
    std::vector<Complex> phased(psi);
    // The phases go onto a copy for the dense route; the canonical call below gets the bare psi
    // and has to account for the same cut itself.
    measure::apply_noncommuting_subsystem_exchange_phases(phased, c.dims, c.retained, c.groups);
    const auto [r, e] = measure::subsystem_dimensions(c.dims, c.retained);
    const auto dense =
        measure::density_matrix_spectrum(measure::partial_trace_subsystem(phased, c.dims, c.retained), r);
    const auto canonical =
        measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(psi, c.dims, c.retained, c.groups);
    // This must stop the test before the next step, which counts back from dense.end() by this
    // size and would leave the vector if canonical were the longer one.
    ASSERT_EQ(canonical.size(), std::min(r, e));
    // The larger side's extra eigenvalues are zeros, first in ascending order.
    const std::vector<double> tail(dense.end() - static_cast<std::ptrdiff_t>(canonical.size()), dense.end());
    expect_values_near(canonical, tail, 1e-12);
    // In the first row the dense spectrum has 4 entries and the canonical one 2, so entries 0 and
    // 1 must vanish.
    for (std::size_t k = 0; k + canonical.size() < dense.size(); ++k) EXPECT_NEAR(dense[k], 0.0, 1e-12);
  }
}

// The Hermiticity and real-trace tests of a supplied density are relative
// to its trace: a density and its multiples pass or fail together.
TEST(Entanglement, DensityChecksFollowTheDensitysScale) {
  const Dims dims{2, 2};
  std::vector<Complex> psi{Complex(0.6, 0.1), 0.3, Complex(0.0, -0.5), 0.2};
  std::vector<Complex> density(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) density[i * 4 + j] = psi[i] * std::conj(psi[j]);
  double trace = 0.0;
  for (std::size_t i = 0; i < 4; ++i) trace += density[i * 5].real();
  for (Complex& z : density) z /= trace;
  const auto reference = measure::partial_trace_density_subsystem(density, dims, Dims{1});
  // At 1e300 a product of two entries overflows, and at 1e-12 a fixed tolerance would pass nearly
  // anything. The reduced matrix has to come out the same at each scale, because it is divided by
  // the trace.
  for (const double scale : {1.0, 1e20, 1e-12, 1e300}) {
    std::vector<Complex> scaled(density);
    for (Complex& z : scaled) z *= scale;
    testing::expect_dense_near(measure::partial_trace_density_subsystem(scaled, dims, Dims{1}), reference,
                               1e-14);
    for (const auto& [skew, passes] : {std::pair{1e-9, false}, std::pair{1e-11, true}}) {
      std::vector<Complex> mismatched(scaled);
      mismatched[1] += skew * scale;
      std::vector<Complex> imaginary(scaled);
      // An imaginary diagonal entry also breaks Hermiticity, yet the trace message is the one
      // expected, so the trace has to be tested first.
      imaginary[0] += Complex(0.0, skew * scale);
      const auto hermitian = [&] { measure::partial_trace_density_subsystem(mismatched, dims, Dims{1}); };
      const auto real_trace = [&] { measure::partial_trace_density_subsystem(imaginary, dims, Dims{1}); };
      if (passes) {
        EXPECT_NO_THROW(hermitian());
        EXPECT_NO_THROW(real_trace());
      } else {
        expect_invalid(hermitian, "density matrix must be Hermitian");
        expect_invalid(real_trace, "density matrix must have a positive real trace");
      }
    }
  }
}

TEST(Entanglement, DensitySpectrumChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Complex> rho;
    std::string message;
  };
  // The first row has trace 1 and eigenvalues 1.5 and -0.5, so only the sign of the spectrum
  // refuses it. The fourth is off by 5e-10 with entries of 0.5, a skew that passes below once an
  // entry of 10 raises the tolerance.
  const std::vector<Case> failures{
      {{1.5, 0, 0, -0.5}, "density matrix is not positive semidefinite; negative spectral mass is 5e-1"},
      {{-1, 0, 0, 0}, "density matrix must have a finite nonnegative real trace"},
      {{0.5, 1, 0, 0.5}, "density matrix must be Hermitian"},
      {{0.5, 5e-10, 0, 0.5}, "density matrix must be Hermitian"},
      {{nan, 0, 0, 1}, "density matrix entries must be finite"},
  };
  for (const Case& c : failures) {
    expect_invalid([&] { measure::density_matrix_spectrum(c.rho, 2); }, c.message);
  }
  // The Hermiticity tolerance grows with the largest modulus seen: 1e-9 at 10.
  expect_values_near(measure::density_matrix_spectrum({10, 5e-10, 0, 0.5}, 2), {0.5, 10}, 1e-12);
  expect_mismatch([] { measure::density_matrix_spectrum(std::vector<Complex>(3), 2); },
                  "density matrix shape does not match its dimension");
  // An empty matrix of dimension 0 is accepted and has an empty spectrum.
  EXPECT_TRUE(measure::density_matrix_spectrum({}, 0).empty());
}

TEST(Entanglement, EntropyOrders) {
  const std::vector<double> p{0.25, 0.75};
  const std::string refused = "Renyi order must be positive, finite, and different from one";
  for (const double order : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
    expect_invalid([&] { measure::entropy_from_spectrum(p, order); }, refused);
  }
  // Order 1 is the von Neumann entropy, which the absent order gives.
  for (const double order : {1.0, 1.0 + 1e-13}) {
    expect_invalid([&] { measure::entropy_from_spectrum(p, order); },
                   refused + "; order 1 is the von Neumann entropy: leave `renyi_order` out for it");
  }
  // A step of 1e-11 is far enough from 1 to be accepted. Rounding of about 1e-16 grows to about
  // 1e-5 in the division, which the bound of 1e-4 covers.
  const double near_one = measure::entropy_from_spectrum(p, 1.0 + 1e-11);
  EXPECT_NEAR(near_one, measure::entropy_from_spectrum(p, std::nullopt), 1e-4);
  // Entries at or below 2^-52, negative ones included, do not enter the von
  // Neumann sum.
  EXPECT_EQ(measure::entropy_from_spectrum(std::vector<double>{-0.5, 1e-17, 1.0}, std::nullopt), 0.0);
}

}  // namespace
}  // namespace talvo
