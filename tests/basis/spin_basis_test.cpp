/*
 * Tests a spin basis from its size and numbering up to the energies it yields. Builder requests
 * fix sites, spin, sector, momentum and parity; the built basis is then checked through its states
 * and indices, through the representative, phase and orbit size of single states, and through the
 * transitions of operator strings. Refused requests are compared by error kind and text. The last
 * test joins these pieces: it assembles a Heisenberg ring matrix by two routes and compares its
 * lowest eigenvalue with fixed energies.
 */
#include "basis/spin_basis.hpp"

#include <gtest/gtest.h>

#include <lapacke.h>
#include "test_support.hpp"

#include <cmath>
#include <numeric>

namespace talvo {
namespace {

using Builder = SpinBasisBuilder;

using testing::expect_error;

// Works for reduced bases too, where state(i) is an orbit's representative and index must return
// its place. A failed ASSERT leaves only this helper, so the calling test goes on.
void expect_round_trip(const SpinBasis1D& basis) {
  for (std::uint64_t i = 0; i < basis.len(); ++i) ASSERT_EQ(basis.index(basis.state(i)), i);
}

TEST(SpinBasis, Dimensions) {
  struct Case {
    std::uint64_t sites;
    std::uint16_t spin_twice;
    std::optional<std::uint64_t> up;
    std::uint64_t expected;
  };
  // The count up is the sum of the local digits, not the number of raised sites: 8 spin-one sites
  // with sum 8 give 1107 states, the middle coefficient of (1 + x + x^2)^8. Without it the whole
  // space is counted, as in 3^5 = 243.
  const Case cases[] = {
      {20, 1, 10, 184756},         {8, 2, 8, 1107},           {4, 3, 6, 44},
      {10, 1, std::nullopt, 1024}, {5, 2, std::nullopt, 243}, {4, 1, 2, 6},
  };
  for (const auto& c : cases) {
    Builder builder(c.sites, c.spin_twice);
    if (c.up) builder = std::move(builder).up(*c.up);
    auto basis = std::move(builder).build();
    EXPECT_EQ(basis.len(), c.expected);
    expect_round_trip(basis);
  }
  auto four = Builder(4, 1).magnetization(2).build();
  std::vector<PackedState> states;
  for (std::uint64_t i = 0; i < four.len(); ++i) states.push_back(four.state(i));
  EXPECT_EQ(states, (std::vector<PackedState>{3, 5, 6, 9, 10, 12}));
  // The list is ascending, so 10 sits at index 4. The lookups after it fall outside the sector: 7
  // has three bits set, and 3 << 4 has two but on sites the chain lacks. For 7, index throws while
  // reduction_image returns an empty result.
  EXPECT_EQ(four.index(10), 4u);
  EXPECT_THROW(four.index(7), TalvoError);
  EXPECT_THROW(four.index(static_cast<PackedState>(3) << 4), TalvoError);
  EXPECT_FALSE(four.reduction_image(7).has_value());
  // Sums may come unordered and repeated; 3 counts once. Sum 1 gives 6 states, and sum 3 gives 20
  // with three digits of 1 plus 30 with a 2 and a 1.
  auto unions = Builder(6, 2).particle_sectors({3, 1, 3}).build();
  EXPECT_EQ(unions.len(), 6u + 50u);  // digit sums 1 and 3 of six spin-one sites
  expect_round_trip(unions);
}

TEST(SpinBasis, MomentumAndParitySectors) {
  // An orbit of p states fits momentum k only if k * p is a multiple of 12. There are 75 orbits of
  // 12 states, three of 6, one of 4 and one of 2, so k = 1 keeps 75, k = 2 keeps 75 + 3, k = 3
  // keeps 75 + 1, and k = 0 and 6 keep all 80.
  const std::uint64_t expected[] = {80, 75, 78, 76, 78, 75, 80, 75, 78, 76, 78, 75};
  std::uint64_t total = 0;
  for (int k = 0; k < 12; ++k) {
    auto basis = Builder(12, 1).up(6).momentum(k).build();
    EXPECT_EQ(basis.len(), expected[k]) << k;
    total += basis.len();
    expect_round_trip(basis);
  }
  EXPECT_EQ(total, 924u);
  EXPECT_EQ(Builder(12, 1).up(6).momentum(0).parity(1).build().len(), 50u);
  EXPECT_EQ(Builder(12, 1).up(6).momentum(0).parity(-1).build().len(), 30u);
  // Spin one with a non-power-of-two local dimension: sectors sum to the whole.
  std::uint64_t spin_one = 0;
  for (int k = 0; k < 6; ++k) spin_one += Builder(6, 2).up(6).momentum(k).build().len();
  EXPECT_EQ(spin_one, Builder(6, 2).up(6).build().len());
}

TEST(SpinBasis, SmallReductionTables) {
  auto k0 = Builder(4, 1).up(2).momentum(0).build();
  ASSERT_EQ(k0.len(), 2u);
  // The two orbits are {3, 6, 12, 9} and {5, 10}, each represented by its smallest state. Index 2
  // is past the end and throws.
  EXPECT_EQ(k0.state(0), 3u);
  EXPECT_EQ(k0.state(1), 5u);
  EXPECT_EQ(k0.orbit_size(0), 4u);
  EXPECT_EQ(k0.orbit_size(1), 2u);
  EXPECT_THROW(k0.orbit_size(2), TalvoError);

  // Two translations bring 5 back to itself with phase exp(i pi) = -1 at momentum 1, so its orbit
  // cancels and only 3 remains. At momentum 2 that phase is +1 and both orbits stay.
  auto k1 = Builder(4, 1).up(2).momentum(1).build();
  ASSERT_EQ(k1.len(), 1u);
  // One translation takes 3 to 6 with phase -i, and each further step multiplies by -i again: 12
  // gets -1 and 9 gets i.
  const std::pair<unsigned, Complex> phases[] = {{6, {0, -1}}, {12, {-1, 0}}, {9, {0, 1}}, {3, {1, 0}}};
  for (const auto& [s, phase] : phases) {
    auto image = k1.reduction_image(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->representative(), 3u);
    EXPECT_NEAR(std::abs(image->phase() - phase), 0.0, 1e-12) << s;
  }
  EXPECT_FALSE(k1.reduction_image(10));
  EXPECT_EQ(Builder(4, 1).up(2).momentum(-1).build().momentum(), 3u);
  EXPECT_EQ(Builder(4, 1).up(2).momentum(2).build().len(), 2u);

  auto odd = Builder(4, 1).up(2).parity(-1).build();
  // State 6 is 0110, its own mirror image, so odd parity leaves nothing of it. State 12 is 1100
  // and mirrors to 0011, hence representative 3, orbit size 2 and phase -1.
  EXPECT_FALSE(odd.reduction_image(6));
  auto image = odd.reduction_image(12);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->representative(), 3u);
  EXPECT_EQ(image->orbit_size(), 2u);
  EXPECT_NEAR(image->phase().real(), -1.0, 1e-12);

  // A source that is not a representative is refused by the reduced list but
  // accepted by the unreduced visit.
  const std::uint64_t sites[] = {0};
  EXPECT_THROW(k0.apply_local_transitions(6, "z", sites), TalvoError);
  int visits = 0;
  k0.visit_local_unreduced_transitions(6, "z", sites, [&](PackedState, Complex) { ++visits; });
  EXPECT_EQ(visits, 1);
}

TEST(SpinBasis, LocalTransitions) {
  using T = Transition<PackedState>;
  auto half = Builder(2, 1).build();
  const std::uint64_t s01[] = {0, 1}, s00[] = {0, 0}, s0[] = {0};
  // The rightmost letter acts first: minus lowers site 1, then plus raises site 0, taking state 2
  // to state 1.
  auto plus_minus = half.apply_local_transitions(2, "+-", s01);
  ASSERT_EQ(plus_minus.size(), 1u);
  EXPECT_EQ(plus_minus[0], (T{1, {1, 0}}));
  auto xx = half.apply_local_transitions(0, "xx", s00);
  ASSERT_EQ(xx.size(), 1u);
  EXPECT_EQ(xx[0], (T{0, {0.25, 0}}));
  auto y = half.apply_local_transitions(0, "y", s0);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0], (T{1, {0, -0.5}}));

  auto pauli = Builder(2, 1).normalization(SpinNormalization::Pauli).build();
  EXPECT_EQ(pauli.apply_local_transitions(0, "x", s0)[0], (T{1, {1, 0}}));
  EXPECT_EQ(pauli.apply_local_transitions(0, "z", s0)[0], (T{0, {-1, 0}}));
  // Under Pauli the raising letter is doubled along with x, y and z; under PauliCartesian it stays
  // at 1 while y still has the full Pauli size.
  EXPECT_EQ(pauli.apply_local_transitions(0, "+", s0)[0], (T{1, {2, 0}}));
  auto cartesian = Builder(2, 1).normalization(SpinNormalization::PauliCartesian).build();
  EXPECT_EQ(cartesian.apply_local_transitions(0, "+", s0)[0], (T{1, {1, 0}}));
  EXPECT_EQ(cartesian.apply_local_transitions(0, "y", s0)[0], (T{1, {0, -1}}));

  auto one = Builder(1, 2).build();
  // State 1 of a spin one is m = 0, so z gives amplitude zero and the transition is left out of
  // the list. The letter x branches both ways, with raising listed first.
  EXPECT_TRUE(one.apply_local_transitions(1, "z", s0).empty());
  auto x = one.apply_local_transitions(1, "x", s0);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].state, 2u);
  EXPECT_EQ(x[1].state, 0u);
  EXPECT_NEAR(x[0].amplitude.real(), 0.5 * std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(x[1].amplitude.real(), 0.5 * std::sqrt(2.0), 1e-15);

  // Three two-way letters: 8 branches, in ascending binary order with the
  // rightmost letter most significant (raising = 0).
  auto three = Builder(3, 2).build();
  const std::uint64_t s012[] = {0, 1, 2};
  const PackedState middle = 1 + 3 + 9;
  auto all = three.apply_local_transitions(middle, "xxx", s012);
  ASSERT_EQ(all.size(), 8u);
  // Bit 0 of code stands for site 0 and bit 2 for site 2. Code 5 lowers those two and raises site
  // 1: 13 - 1 + 3 - 9 = 6.
  for (unsigned code = 0; code < 8; ++code) {
    PackedState expected = middle;
    for (unsigned site = 0; site < 3; ++site) {
      const bool lower = (code >> site) & 1;
      PackedState place = site == 0 ? 1 : site == 1 ? 3 : 9;
      expected = lower ? expected - place : expected + place;
    }
    EXPECT_EQ(all[code].state, expected) << code;
  }
}

TEST(SpinBasis, OperatorErrors) {
  auto half = Builder(2, 1).build();
  const std::uint64_t s0[] = {0}, s9[] = {9}, s00[] = {0, 0};
  expect_error([&] { half.apply_local_transitions(0, "n", s0); }, ErrorKind::InvalidOperator,
               "invalid or unregistered operator: n"
               "; this basis accepts [\"identity\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // The letter q is unknown as well, but the site is the error that gets reported.
  expect_error([&] { half.apply_local_transitions(0, "q", s9); }, ErrorKind::SiteOutOfRange,
               "site 9 is outside a lattice with 2 sites");
  expect_error([&] { half.apply_local_transitions(0, "z", s00); }, ErrorKind::InvalidCoupling,
               "invalid coupling: operator arity 1 does not match 2 sites");
  // A branch that vanishes before an unknown letter reports nothing.
  const std::uint64_t s01[] = {0, 1};
  EXPECT_TRUE(half.apply_local_transitions(0, "q-", s01).empty());
  // The full space holds all particle numbers, so even x stays inside it. In the two-up sector
  // below, x leaves by changing the count, while +- keeps it.
  EXPECT_TRUE(half.operator_preserves_particle_sector("x"));
  auto sector = Builder(4, 1).up(2).build();
  EXPECT_TRUE(sector.operator_preserves_particle_sector("+-"));
  EXPECT_FALSE(sector.operator_preserves_particle_sector("x"));
}

TEST(SpinBasis, BuilderErrors) {
  const auto S = ErrorKind::InvalidSector;
  expect_error([] { Builder(4, 0).build(); }, S,
               "invalid Hilbert-space sector: spin_twice must be positive; give `spin_twice` 1 (spin one-half) "
               "or more");
  expect_error([] { Builder(4, 2).normalization(SpinNormalization::Pauli).build(); },
               ErrorKind::InvalidOptions,
               "invalid options: the Pauli convention is defined only for spin one-half");
  expect_error([] { Builder(4, 1).particle_sectors({}).build(); }, S,
               "invalid Hilbert-space sector: spin particle-sector union must be nonempty");
  expect_error([] { Builder(4, 1).particle_sectors({5}).build(); }, S,
               "invalid Hilbert-space sector: spin particle sector exceeds the local capacity");
  // The text names the sites and the spin; (2S + 1)^(L - 1) >= 2^128 is
  // where the 128 bits end.
  expect_error([] { Builder(129, 1).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: spin-state place value exceeds the u128 backend: 129 sites of spin 1/2 take "
               "more than the 128 encoded bits of a packed state");
  // The top site's place value would be 3^81, about 4.4e38, just above 2^128 at about 3.4e38. For
  // spin 3/2, 65 sites reach 4^64 = 2^128 exactly.
  expect_error([] { Builder(82, 2).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: spin-state place value exceeds the u128 backend: 82 sites of spin 1 take "
               "more than the 128 encoded bits of a packed state");
  expect_error([] { Builder(65, 3).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: spin-state place value exceeds the u128 backend: 65 sites of spin 3/2 take "
               "more than the 128 encoded bits of a packed state");
  expect_error([] { Builder(0, 1).build(); }, S,
               "invalid Hilbert-space sector: symmetry sectors require at least one site; the request gave "
               "`sites` 0: give `sites` 1 or more");
  // With a particle count given, the count is refused before the missing sites are.
  expect_error([] { Builder(0, 1).up(1).build(); }, S,
               "invalid Hilbert-space sector: particle count exceeds site count: 1 particle on 0 sites");
  expect_error([] { Builder(4, 1).up(2).parity(2).build(); }, S,
               "invalid Hilbert-space sector: parity must be either -1 or +1");
  expect_error([] { Builder(4, 1).up(2).momentum(-1).parity(1).build(); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: parity can share a one-dimensional sector with momentum only "
               "at k=0 or k=pi; the request's `momentum` m is k = 2 pi m / L, so k=0 and k=pi are `momentum` 0 "
               "and L/2: on 4 sites give `momentum` 0 or 2 (not -1), or drop `parity`");
  // At k = pi the orbit of 3 is even under reflection, while mirroring turns 5 into 10, which
  // carries the opposite sign. Even parity therefore keeps one of the two states.
  EXPECT_EQ(Builder(4, 1).up(2).momentum(2).parity(1).build().len(), 1u);
  expect_error([] { Builder(100, 1).up(50).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of 100891344545564193334812497256 states cannot be indexed: states "
               "are numbered by unsigned 64-bit integers, at most 18446744073709551615 of them; a particle sector "
               "or symmetries make the space smaller");
  // A reduced sector of 2^64 states or more keeps at least (2^64 - 1) / |G| of
  // them (here C(100, 50) / 200, about 5e26).
  expect_error([] { Builder(100, 1).up(50).momentum(0).parity(3).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of at least 92233720368547758 states is too large to hold");
  // Past 2^64 parent states a sector whose characters sum to integers per
  // cycle type is counted exactly: the binary necklaces of 64 beads, and the
  // bracelets at even parity.
  expect_error([] { Builder(64, 1).momentum(0).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of 288230376218822676 states is too large to hold");
  // Below 2^64 parent states a sector too large to hold names its own size,
  // not the parent's divided by the group (a nonzero momentum keeps fewer).
  expect_error([] { Builder(42, 1).momentum(0).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of 104715443852 states is too large to hold");
  expect_error([] { Builder(20, 4).magnetization(40).momentum(1).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of 298331797136 states is too large to hold");
  // Half of the 288230376218822676 necklaces plus 3 * 2^30 from the reflections gives
  // 144115191330636810.
  expect_error([] { Builder(64, 1).momentum(0).parity(1).build(); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a basis of 144115191330636810 states is too large to hold");
  // The sector has only 64 states, so no size limit steps in and the bad parity is reported. In
  // the 100-site request with parity 3 above, the size was reported instead.
  expect_error([] { Builder(64, 1).up(1).parity(3).build(); }, S,
               "invalid Hilbert-space sector: parity must be either -1 or +1");
}

// Dense Heisenberg ring sum S_i . S_{i+1} assembled from reduced transitions.
std::vector<Complex> heisenberg(const SpinBasis1D& basis, bool through_visits) {
  const std::uint64_t n = basis.len();
  const std::uint64_t L = basis.sites();
  std::vector<Complex> h(n * n);
  // S_i . S_j equals the zz term plus half of the two exchange terms. Each is applied to every
  // bond, and the modulo below closes the ring.
  const std::pair<const char*, double> terms[] = {{"zz", 1.0}, {"+-", 0.5}, {"-+", 0.5}};
  for (std::uint64_t col = 0; col < n; ++col) {
    const PackedState s = basis.state(col);
    for (std::uint64_t i = 0; i < L; ++i) {
      const std::uint64_t sites[] = {i, (i + 1) % L};
      for (const auto& term : terms) {
        const char* text = term.first;
        const double coef = term.second;
        if (through_visits) {
          // The visit yields raw product states. Given the source's orbit size, index_transition
          // returns the target's index and the factor that turns the raw amplitude into the
          // reduced matrix element; a target with no place in the sector gives no hit and adds
          // nothing.
          const std::uint64_t n_s = basis.transition_orbit_size(s);
          basis.visit_local_unreduced_transitions(s, text, sites, [&](PackedState t, Complex a) {
            if (auto hit = basis.index_transition(t, n_s)) h[hit->index * n + col] += coef * a * hit->factor;
          });
        } else {
          // Targets are representatives with reduced amplitudes here, so index applies directly.
          // Entries are summed, since several bonds can lead to the same one.
          for (const auto& t : basis.apply_local_transitions(s, text, sites))
            h[basis.index(t.state) * n + col] += coef * t.amplitude;
        }
      }
    }
  }
  return h;
}

double lowest_eigenvalue(std::vector<Complex> h, std::uint64_t n) {
  // The solver reads only the lower triangle, so without this check a wrong entry in the other
  // half would go unnoticed.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) EXPECT_LT(std::abs(h[i * n + j] - std::conj(h[j * n + i])), 1e-12);
  std::vector<double> w(n);
  auto* a = reinterpret_cast<lapack_complex_double*>(h.data());
  EXPECT_EQ(LAPACKE_zheev(LAPACK_ROW_MAJOR, 'N', 'L', static_cast<lapack_int>(n), a,
                          static_cast<lapack_int>(n), w.data()),
            0);
  // Eigenvalues come back in ascending order, so the first is the lowest; n must be at least 1.
  return w[0];
}

TEST(SpinBasis, HeisenbergRingGroundState) {
  auto k0 = Builder(12, 1).up(6).momentum(0).build();
  ASSERT_EQ(k0.len(), 80u);
  // The 12-site ground state has momentum 0 and even parity, so the 80-state and 50-state sectors
  // must give the same energy, and both assembly routes must agree. The 8-site ring is solved
  // without symmetries, in all C(8, 4) = 70 states.
  EXPECT_NEAR(lowest_eigenvalue(heisenberg(k0, false), 80), -5.387390917445, 1e-10);
  EXPECT_NEAR(lowest_eigenvalue(heisenberg(k0, true), 80), -5.387390917445, 1e-10);
  auto even = Builder(12, 1).up(6).momentum(0).parity(1).build();
  EXPECT_NEAR(lowest_eigenvalue(heisenberg(even, false), 50), -5.387390917445, 1e-10);
  auto full = Builder(8, 1).up(4).build();
  EXPECT_NEAR(lowest_eigenvalue(heisenberg(full, false), 70), -3.651093408937, 1e-10);
}

}  // namespace
}  // namespace talvo
