/*
 * Checks the symmetry layer from the bottom up: maps that act on a single state, reducers that
 * walk a state's orbit under several maps, and reduced bases that keep one representative per
 * compatible orbit. A map enters a reducer together with an integer sector, and a reducer together
 * with a parent basis produces a GeneralBasis. Expected values come from counting orbits by hand,
 * from a second independent computation, or from the lowest energy of a spin ring. Refusals are
 * mostly checked by error kind and full message text, so rewording a message in the library means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <lapacke.h>
#include "test_support.hpp"

#include <cmath>
#include <numeric>
#include <thread>

#include "basis/general_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/symmetry_map.hpp"
#include "basis/symmetry_reducer.hpp"
#include "basis/wide_spin_basis.hpp"

namespace talvo {
namespace {

using Maps = std::vector<std::vector<std::uint64_t>>;

using testing::expect_error;
using testing::reflected_sites;
using testing::translated_sites;
using testing::unmoved_sites;

// The parentheses matter: this makes L copies of the inner vector {1, 0}, one map per site, each
// sending local state 0 to 1 and 1 to 0.
Maps flips(std::uint64_t L) { return Maps(L, {1, 0}); }

// The period is the number of applications that restores both the site order and the local values.
// With three translated sites and a flip at each step, three applications bring the sites home but
// have flipped every value three times, so the period is 6. With four sites the four flips cancel
// and the period stays 4.
TEST(LatticeSymmetryMap, Periods) {
  struct Case {
    std::vector<std::uint64_t> destinations;
    std::optional<Maps> maps;
    std::uint64_t period;
  };
  const Case cases[] = {
      {unmoved_sites(5), std::nullopt, 1}, {translated_sites(6), std::nullopt, 6}, {translated_sites(3), flips(3), 6},
      {translated_sites(4), flips(4), 4},  {reflected_sites(7), std::nullopt, 2},  {unmoved_sites(3), flips(3), 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LatticeSymmetryMap::make(2, c.destinations, c.maps, false).period(), c.period);
}

// Separates two limits. 2^128 and 4^64 states still have an encoding, but their number is one more
// than a 128-bit integer can hold, so the map is built and state_count() is empty. Three local
// states on 81 sites give about 2^128.4 states, which is refused outright.
TEST(LatticeSymmetryMap, WidthRulesAndErrors) {
  EXPECT_FALSE(LatticeSymmetryMap::make(2, unmoved_sites(128), std::nullopt, false).state_count());
  EXPECT_FALSE(LatticeSymmetryMap::make(4, unmoved_sites(64), std::nullopt, false).state_count());
  const auto U = ErrorKind::UnsupportedBackend;
  const auto I = ErrorKind::IncompatibleSymmetry;
  expect_error([] { LatticeSymmetryMap::make(3, unmoved_sites(81), std::nullopt, false); }, U,
               "unsupported backend: lattice-symmetry state encoding exceeds u128");
  expect_error(
      [] { LatticeSymmetryMap::make(3, unmoved_sites(82), std::nullopt, false); }, U,
      "unsupported backend: lattice-symmetry state encoding exceeds the supported fixed-width backends");
  // A far larger site count gets the same message as the 82-site case, so the width refusal does
  // not depend on how large the excess is.
  expect_error(
      [] { LatticeSymmetryMap::make(2, unmoved_sites(16385), std::nullopt, false); }, U,
      "unsupported backend: lattice-symmetry state encoding exceeds the supported fixed-width backends");
  expect_error([] { LatticeSymmetryMap::make(2, {}, std::nullopt, false); }, ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: a lattice symmetry requires sites and local states");
  // A repeated destination, here site 1 landing on site 0, and an out-of-range one, 2 in the next
  // case, are both reported as a failed bijection.
  expect_error(
      [] {
        LatticeSymmetryMap::make(2, {0, 0}, std::nullopt, false);
      },
      I, "incompatible symmetry request: symmetry site destinations must be a bijection");
  expect_error(
      [] {
        LatticeSymmetryMap::make(2, {0, 2}, std::nullopt, false);
      },
      I, "incompatible symmetry request: symmetry site destinations must be a bijection");
  // The number of maps is checked as well as their contents: the one map given is a valid
  // permutation, but two sites need two.
  expect_error(
      [] {
        LatticeSymmetryMap::make(2, {1, 0}, Maps{{1, 0}}, false);
      },
      I,
      "incompatible symmetry request: every local-state map must be a permutation; `local_permutations` gives 1 "
      "map for 2 sites: give one map per site, 2 in all, each a permutation of the 2 local states 0 to 1");
  // The three messages for bad local maps differ so that a caller can find the fault: a wrong
  // count, a repeated image (0 and 1 both to 0 in map 0), and, in the next case, an image outside
  // the range (1 to 3 in map 1).
  expect_error(
      [] {
        LatticeSymmetryMap::make(2, {1, 0}, Maps{{0, 0}, {0, 1}}, false);
      },
      I,
      "incompatible symmetry request: every local-state map must be a permutation; map 0 of `local_permutations` "
      "sends local states 0 and 1 both to 0: each of the 2 local states 0 to 1 must be the image of exactly one");
  expect_error(
      [] {
        LatticeSymmetryMap::make(3, {1, 0}, Maps{{0, 1, 2}, {0, 3, 1}}, false);
      },
      I,
      "incompatible symmetry request: every local-state map must be a permutation; map 1 of `local_permutations` "
      "sends local state 1 to 3, which is not one of the 3 local states 0 to 2");
  // The fermion sign is counted from occupied sites, which needs local states that are just empty
  // or occupied, so three local states are refused even though the site permutation is valid.
  expect_error(
      [] {
        LatticeSymmetryMap::make(3, {1, 0}, std::nullopt, true);
      },
      ErrorKind::InvalidOptions, "invalid options: fermionic lattice maps require binary occupation");
  // A huge local dimension on one site is refused or handled without
  // materialising identity maps of that size.
  EXPECT_EQ(LatticeSymmetryMap::make(1ull << 60, {0}, std::nullopt, false).period(), 1u);
  // A period of zero is refused when the map is made, before the callback is ever run.
  expect_error([] { ClosureSymmetryMap::make(0, [](PackedState s) {
                      return std::pair{s, Complex(1, 0)};
                    }); },
               ErrorKind::InvalidSector,
               "invalid Hilbert-space sector: a symmetry-map period must be positive");
}

// The same action is reached through packed integers, wide bit sets and width-tagged erased
// states; each form has its own range check, and a state that does not belong to the map's sites
// is refused rather than truncated.
TEST(LatticeSymmetryMap, ApplyOnEveryStateForm) {
  // With 129 sites one bit per site no longer fits the 128-bit packed form, so mapped_state
  // refuses even the small value 1. The wide form works, and the last site, 128, wraps round to
  // site 0.
  auto big = LatticeSymmetryMap::make(2, translated_sites(129), std::nullopt, false);
  expect_error([&] { big.mapped_state(1); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: this lattice symmetry requires a wide fixed-width state");
  WideState<4> w;
  w.set(128);
  EXPECT_TRUE(big.mapped_wide_state(w).first.test(0));
  // The erased state carries its width beside the bits. The image keeps width 129, and the same
  // bits tagged with width 130 are refused because the map has 129 sites.
  ErasedState e(129, w);
  auto [image, phase] = big.mapped_erased_state(e);
  EXPECT_EQ(image.width_bits(), 129u);
  EXPECT_TRUE(image.get_if<WideState<4>>()->test(0));
  EXPECT_THROW(big.mapped_erased_state(ErasedState(130, w)), TalvoError);

  // Bit 250 fits in the four-word storage but lies beyond the 200 sites, so the check has to be
  // against the site count and not the storage size.
  auto wide = LatticeSymmetryMap::make(2, translated_sites(200), std::nullopt, false);
  WideState<4> outside;
  outside.set(250);
  EXPECT_THROW(wide.mapped_wide_state(outside), TalvoError);

  // Local states are base-3 digits with site 0 the least significant, so valid values run from 0
  // to 3^4 - 1 = 80. The value 80 has the digit 2 on every site and is therefore unchanged by a
  // translation.
  auto three = LatticeSymmetryMap::make(3, translated_sites(4), std::nullopt, false);
  EXPECT_THROW(three.mapped_state(81), TalvoError);
  EXPECT_EQ(three.mapped_state(80).first, 80u);
  EXPECT_EQ(three.mapped_state(1 + 2 * 27).first, 3u + 2u);  // digits (1,0,0,2) -> (2,1,0,0)

  // Exchanging two occupied sites reverses one pair and gives -1; with one occupied site there is
  // no pair to reverse and the phase stays +1. The wide form must give the same sign.
  auto swap = LatticeSymmetryMap::make(2, {1, 0}, std::nullopt, true);
  EXPECT_EQ(swap.mapped_state(3), (std::pair<PackedState, Complex>{3, {-1, 0}}));
  EXPECT_EQ(swap.mapped_state(1), (std::pair<PackedState, Complex>{2, {1, 0}}));
  WideState<4> both;
  both.set(0);
  both.set(1);
  EXPECT_EQ(swap.mapped_wide_state(both).second, Complex(-1, 0));
  // The sign follows the source occupation even when local maps flip values.
  auto swap_flip = LatticeSymmetryMap::make(2, {1, 0}, flips(2), true);
  // State 3 maps to the empty state 0 and still carries -1, because both source sites were
  // occupied. The next line is the converse: the image 3 is full, but the source was empty, so the
  // phase is +1.
  EXPECT_EQ(swap_flip.mapped_state(3), (std::pair<PackedState, Complex>{0, {-1, 0}}));
  EXPECT_EQ(swap_flip.mapped_state(0), (std::pair<PackedState, Complex>{3, {1, 0}}));
}

TEST(LatticeSymmetryMap, PackedAndWideAgree) {
  // A random-looking permutation with flips and fermion signs on 60 sites.
  const std::uint64_t L = 60;
  std::vector<std::uint64_t> dest(L);
  // 7 shares no factor with 60, so this is a bijection. It also breaks the order of sites: 8 goes
  // to 59 while 9 goes to 6, which gives occupied pairs to reverse.
  for (std::uint64_t i = 0; i < L; ++i) dest[i] = (7 * i + 3) % L;
  Maps maps(L, {0, 1});
  // Flipping only every third site makes the maps differ between sites, so looking up a map by
  // destination instead of by source site would show up as a mismatch.
  for (std::uint64_t i = 0; i < L; i += 3) maps[i] = {1, 0};
  auto map = LatticeSymmetryMap::make(2, dest, maps, true);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int trial = 0; trial < 200; ++trial) {
    // The multiplication and addition wrap modulo 2^64, which is well defined for unsigned
    // integers, and the fixed start value makes every run test the same states.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Dropping four bits leaves 60, so no state has a bit beyond the last site.
    const std::uint64_t s = x >> 4;
    auto [packed, packed_phase] = map.mapped_state(s);
    WideState<4> w;
    w.words[0] = s;
    auto [wide, wide_phase] = map.mapped_wide_state(w);
    EXPECT_EQ(static_cast<std::uint64_t>(packed), wide.words[0]);
    EXPECT_EQ(packed_phase, wide_phase);
    // Reference: the site-by-site definition.
    PackedState image = 0;
    // Counts the pairs of occupied sites k < i whose destinations come out in reverse order; an
    // odd count means a phase of -1. It reads the source bits only, so the local flips play no
    // part.
    int inversions = 0;
    for (std::uint64_t i = 0; i < L; ++i) {
      const std::uint64_t a = (s >> i) & 1;
      // The local map is chosen by source site and its result is placed at the destination. An
      // empty site 0, for example, has its value flipped to 1 and sets bit 3.
      image |= static_cast<PackedState>(maps[i][a]) << dest[i];
      if (a)
        for (std::uint64_t k = 0; k < i; ++k)
          if (((s >> k) & 1) && dest[k] > dest[i]) ++inversions;
    }
    EXPECT_EQ(packed, image);
    EXPECT_EQ(packed_phase.real(), inversions % 2 ? -1.0 : 1.0);
  }
}

using PackedReducer = SymmetryReducer<PackedState>;

// Each reducer here is small enough to follow by hand. Translation doubles a four-site state and
// wraps the top bit, giving the cycle 1, 2, 4, 8 and the shorter cycle 5, 10.
TEST(SymmetryReducer, TracesAndReports) {
  auto T4 = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, translated_sites(4), std::nullopt, false));
  // k = 1 on the orbit {5, 10}: inconsistent, reported without a sector phase.
  auto k1 = PackedReducer().with_map(T4, 1);
  // Two translations already bring 5 back, but in sector 1 of period 4 two steps multiply the
  // weight by -1. The state would need two different weights, so the orbit is incompatible; its
  // states are still listed.
  auto orbit = k1.orbit_with_states_and_ordering(5, false);
  EXPECT_FALSE(orbit.compatible);
  EXPECT_FALSE(orbit.sector_phase);
  EXPECT_EQ(orbit.states, (std::vector<PackedState>{5, 10}));
  // k = 2 on a one-up state: weights alternate and stay consistent.
  auto k2 = PackedReducer().with_map(T4, 2);
  auto trace = k2.trace(2);
  EXPECT_TRUE(trace->compatible);
  EXPECT_EQ(trace->size(), 4u);
  // State 4 is one translation from the start state 2, so it carries the sector's character once,
  // which is -1 for k = 2.
  EXPECT_NEAR(std::abs(trace->weights[*trace->position(4)] - Complex(-1, 0)), 0.0, 1e-15);
  EXPECT_EQ(k2.trace(2), trace);  // served from the cache
  // The word lists the generators applied to get from the start state to the representative. The
  // largest state is two translations away (2, 4, 8), while the smallest needs three (2, 4, 8, 1).
  auto largest = k2.orbit_with_states_and_ordering(2, true);
  EXPECT_EQ(largest.representative, 8u);
  EXPECT_EQ(largest.generator_word, (std::vector<std::uint64_t>{0, 0}));
  auto smallest = k2.orbit_with_states_and_ordering(2, false);
  EXPECT_EQ(smallest.representative, 1u);
  EXPECT_EQ(smallest.generator_word, (std::vector<std::uint64_t>{0, 0, 0}));
  // Sector -1 of period 4 has the character i.
  auto km1 = PackedReducer().with_map(T4, -1);
  // Fixes the sign convention, which k = 2 cannot do because its character is real: a negative
  // sector gives +i after one step.
  EXPECT_NEAR(std::abs(km1.trace(1)->weights[1] - Complex(0, 1)), 0.0, 1e-15);

  auto none = PackedReducer();
  auto alone = none.orbit_with_states_and_ordering(6, false);
  EXPECT_EQ(alone.states, (std::vector<PackedState>{6}));
  EXPECT_TRUE(alone.generator_word.empty());
  // With no generators the orbit is the state itself, the word is empty, and the product over no
  // periods is 1.
  EXPECT_EQ(none.period_product(), 1u);

  // This map really closes after four steps but declares three: starting at 0, three applications
  // end at 3.
  auto wrong = ClosureSymmetryMap::make(3, [](PackedState s) {
    return std::pair{(s + 1) % 4, Complex(1, 0)};
  });
  expect_error([&] { PackedReducer().with_map(wrong, 0).trace(0); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: a symmetry map does not close at its declared period");
  // The state returns at the declared period but its phase is 2, so closing requires the
  // accumulated phase to come back to 1 as well as the state.
  auto doubling = ClosureSymmetryMap::make(1, [](PackedState s) { return std::pair{s, Complex(2, 0)}; });
  expect_error([&] { PackedReducer().with_map(doubling, 0).trace(0); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: a symmetry map does not close at its declared period");
  auto nan = ClosureSymmetryMap::make(1, [](PackedState s) { return std::pair{s, Complex(NAN, 0)}; });
  expect_error([&] { PackedReducer().with_map(nan, 0).trace(0); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: a symmetry map returned a non-finite phase");
  // The product would be 4 * 2^63 = 2^65, which does not fit in 64 bits, so it is refused instead
  // of wrapping to zero.
  auto huge = ClosureSymmetryMap::make(1ull << 63, [](PackedState s) { return std::pair{s, Complex(1, 0)}; });
  expect_error([&] { PackedReducer().with_map(T4, 0).with_map(huge, 0).period_product(); },
               ErrorKind::UnsupportedBackend, "unsupported backend: symmetry period product is too large");
}

// The order of the calls sets the generator numbers: translation is 0, reflection 1 and the flip
// 2. The integers are sectors, so 0 selects character +1 and, for the two maps of period 2, 1
// selects -1.
SymmetryReducer<PackedState> chain_reducer(std::uint64_t L, int k, int p, int z) {
  auto T = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, translated_sites(L), std::nullopt, false));
  auto P = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, reflected_sites(L), std::nullopt, false));
  auto Z = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, unmoved_sites(L), flips(L), false));
  return SymmetryReducer<PackedState>().with_map(T, k).with_map(P, p).with_map(Z, z);
}

// Dense Heisenberg ring from the reduced basis's transitions.
template <typename B>
double heisenberg_ground(const B& basis, std::uint64_t L) {
  // The matrix has n * n entries and the lowest eigenvalue is read from w[0], so the basis must
  // hold at least one state.
  const std::uint64_t n = basis.len();
  std::vector<Complex> h(n * n);
  // Together these give the spin product on one bond: zz plus half of each of the two exchange
  // terms.
  const std::pair<const char*, double> terms[] = {{"zz", 1.0}, {"+-", 0.5}, {"-+", 0.5}};
  for (std::uint64_t col = 0; col < n; ++col)
    for (std::uint64_t i = 0; i < L; ++i) {
      // The modulo adds the bond from the last site back to site 0, which closes the ring and
      // keeps the operator unchanged under translation.
      const std::uint64_t sites[] = {i, (i + 1) % L};
      for (const auto& [text, coef] : terms)
        for (const auto& t : basis.apply_local_transitions(basis.state(col), text, sites))
          h[basis.index(t.state) * n + col] += coef * t.amplitude;
    }
  // The solver below is told to read one triangle only, so a wrong factor in the other triangle
  // would go unnoticed; this comparison catches it first. It must come before the call, which
  // overwrites h.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) EXPECT_LT(std::abs(h[i * n + j] - std::conj(h[j * n + i])), 1e-12);
  std::vector<double> w(n);
  LAPACKE_zheev(LAPACK_ROW_MAJOR, 'N', 'L', static_cast<lapack_int>(n),
                reinterpret_cast<lapack_complex_double*>(h.data()), static_cast<lapack_int>(n), w.data());
  // LAPACK returns the eigenvalues in ascending order, so the first is the ground energy.
  return w[0];
}

// Several threads trace the orbits of every state of a ring through one
// reducer: each sees the orbit a lone trace finds, and afterwards every
// orbit is served from the shared cache.
TEST(SymmetryReducerConcurrent, SharedTraceCache) {
  constexpr std::uint64_t L = 12;
  const auto reducer = PackedReducer()
                           .with_map(shared_lattice_map<PackedState>(
                                         LatticeSymmetryMap::make(2, translated_sites(L), std::nullopt, false)),
                                     3)
                           .with_map(shared_lattice_map<PackedState>(
                                         LatticeSymmetryMap::make(2, reflected_sites(L), std::nullopt, false)),
                                     1);
  constexpr std::uint64_t count = std::uint64_t{1} << L;
  // The reference traces are stored by state number, one for each of the 2^12 = 4096 states.
  std::vector<SymmetryTrace<PackedState>> want(count);
  OrbitIndex<PackedState> index;
  // The reference goes through trace_into with storage owned by the test, so the first calls to
  // trace() are the ones made by the threads below.
  for (std::uint64_t s = 0; s < count; ++s) reducer.trace_into(s, want[s], index, [](const PackedState&) {});

  constexpr int kThreads = 4;
  // Each thread writes only its own slot, so the counters need no lock, and the assertion on them
  // waits until all threads are joined.
  std::vector<std::uint64_t> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread starts elsewhere, so first traces of a state race.
      for (std::uint64_t k = 0; k < count; ++k) {
        // The four starting points are 0, 1024, 2048 and 3072, and the modulo makes every thread
        // still visit all 4096 states.
        const std::uint64_t s = (k + static_cast<std::uint64_t>(t) * count / kThreads) % count;
        const auto got = reducer.trace(s);
        if (got->states != want[s].states || got->weights != want[s].weights ||
            got->compatible != want[s].compatible)
          ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<std::uint64_t>(kThreads, 0));
  for (std::uint64_t s = 0; s < count; ++s) ASSERT_EQ(reducer.trace(s), reducer.trace(s));
}

TEST(GeneralBasis, TranslationReflectionFlipSectors) {
  struct Case {
    std::uint64_t L;
    std::uint64_t expected[4];
  };
  // The four sizes are listed in loop order, (p, z) = (0,0), (0,1), (1,0), (1,1). For 12 sites
  // they add up to 35 + 15 + 9 + 21 = 80.
  const Case cases[] = {{20, {2518, 2234, 2136, 2364}}, {12, {35, 15, 9, 21}}};
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    int at = 0;
    for (int p : {0, 1})
      for (int z : {0, 1}) {
        // Half the sites are up because the flip exchanges up and down: only then does it send the
        // parent onto itself. The parent is rebuilt on each pass because it is moved into the
        // reduced basis.
        auto parent = SpinBasisBuilder(c.L, 1).up(c.L / 2).build();
        auto basis = GeneralBasis<SpinBasis1D>::from_reducer_impl(std::move(parent),
                                                                  chain_reducer(c.L, 0, p, z), false, false);
        EXPECT_EQ(basis.len(), c.expected[at++]) << c.L << " " << p << z;
        total += basis.len();
        // Numbering must round-trip: looking up the state at position i has to give i again.
        for (std::uint64_t i = 0; i < basis.len(); ++i) ASSERT_EQ(basis.index(basis.state(i)), i);
      }
    // At zero momentum the reflection and flip sectors split the translation sector without
    // overlap, so their sizes must add up to that of the basis built directly with momentum(0).
    EXPECT_EQ(total, SpinBasisBuilder(c.L, 1).up(c.L / 2).momentum(0).build().len());
  }
  auto even = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(12, 1).up(6).build(),
                                                           chain_reducer(12, 0, 0, 0), false, false);
  // The lowest energy is sensitive to the phases and normalisation factors of the transitions,
  // which the sector sizes above do not test.
  EXPECT_NEAR(heisenberg_ground(even, 12), -5.387390917445, 1e-10);
  // The largest representative gives the same sector, renumbered.
  auto reversed = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(12, 1).up(6).build(),
                                                               chain_reducer(12, 0, 0, 0), false, true);
  // Choosing the other end of each orbit as representative changes labels and phases, but neither
  // the size nor the spectrum.
  EXPECT_EQ(reversed.len(), 35u);
  EXPECT_NEAR(heisenberg_ground(reversed, 12), -5.387390917445, 1e-10);
}

TEST(GeneralBasis, OperationsOnOrbitStates) {
  // Four sites, translation with k = 2: the orbit of 1 has weights +1, -1, +1, -1.
  auto T4 = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, translated_sites(4), std::nullopt, false));
  auto basis = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).up(1).build(),
                                                            PackedReducer().with_map(T4, 2), false, false);
  // The parent states 1, 2, 4 and 8 form a single orbit, so one representative remains. State 2
  // belongs to the parent but is not that representative, and so index() refuses it.
  ASSERT_EQ(basis.len(), 1u);
  EXPECT_EQ(basis.state(0), 1u);
  EXPECT_THROW(basis.index(2), TalvoError);
  EXPECT_THROW(basis.transition_orbit_size(2), TalvoError);
  // Unlike index(), this accepts any member of the orbit and returns its representative with the
  // relative phase, -1 for a state one translation away.
  auto image = basis.reduction_image(2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->representative(), 1u);
  EXPECT_NEAR(image->phase().real(), -1.0, 1e-15);
  auto hit = basis.index_transition(2, 1);
  ASSERT_TRUE(hit);
  // The value is the phase -1 from above times sqrt(1/4), with 1 passed as the second argument and
  // 4 states in the orbit.
  EXPECT_NEAR(std::abs(hit->factor - Complex(-0.5, 0)), 0.0, 1e-15);
  const std::uint64_t s0[] = {0};
  EXPECT_THROW(basis.apply_local_transitions(2, "z", s0), TalvoError);
  // The k = 1 sector of the orbit {5, 10} of two up spins is dropped.
  auto dropped = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).up(2).build(),
                                                              PackedReducer().with_map(T4, 1), false, false);
  // The six parent states form the orbits {3, 6, 12, 9} and {5, 10}; only the first survives. A
  // transition into the dropped orbit gives an empty result, not an error, since it simply
  // contributes nothing.
  EXPECT_EQ(dropped.len(), 1u);
  EXPECT_FALSE(dropped.index_transition(5, 1));
  // No generators: the parent itself.
  auto plain = GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).up(2).build(),
                                                            PackedReducer(), true, true);
  // Every state is its own orbit, so all six remain in ascending order 3, 5, 6, 9, 10, 12, and
  // asking for the largest representative changes nothing.
  EXPECT_EQ(plain.len(), 6u);
  EXPECT_EQ(plain.state(5), 12u);
}

TEST(GeneralBasis, RefusesSymmetriesThatLeaveTheParent) {
  // Flipping six sites turns two up spins into four, which lies outside the parent. Both values of
  // the flag passed after the reducer must give the same refusal.
  auto Z = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, unmoved_sites(6), flips(6), false));
  for (bool require : {false, true})
    expect_error(
        [&] {
          GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(6, 1).up(2).build(),
                                                       PackedReducer().with_map(Z, 0), require, false);
        },
        ErrorKind::IncompatibleSymmetry,
        "incompatible symmetry request: a symmetry map leaves the parent basis; drop the map, or widen the "
        "sector to one the maps send onto itself (a union of the sectors they connect, or no particle "
        "restriction)");
  // A lattice map whose cycle is longer than the sector has states is named.
  auto flip = shared_lattice_map<PackedState>(LatticeSymmetryMap::make(2, unmoved_sites(4), flips(4), false));
  expect_error(
      [&] {
        // The parent holds only state 0, while the flip goes from 0 to 15 and back. That cycle of
        // two is longer than the one state available, so the message can name the generator.
        GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).up(0).build(),
                                                     PackedReducer().with_map(flip, 0), true, false);
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: a symmetry map leaves the parent basis: symmetry generator 0 takes a basis "
      "state through more than the 1 state of the basis; drop the map, or widen the sector to one the maps send "
      "onto itself (a union of the sectors they connect, or no particle restriction)");
  // Unequal orbit weights are not a one-dimensional sector.
  auto uneven = ClosureSymmetryMap::make(2, [](PackedState s) {
    // The phases multiply to 2 * 0.5 = 1, so the map does close at its period of 2. The two states
    // of the orbit {1, 2} nevertheless get weights of different size, which no one-dimensional
    // sector allows.
    return std::pair{s ^ 3, Complex(s == 1 ? 2.0 : 0.5, 0)};
  });
  expect_error(
      [&] {
        GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(2, 1).up(1).build(),
                                                     PackedReducer().with_map(uneven, 0), true, false);
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: symmetry maps do not define a one-dimensional orbit sector");

  // Orbits must lie in the parent, so no walk takes more applications than
  // the parent has states, whatever the declared period: a map that never
  // brings a state back is refused by its name after at most that many
  // calls per state (as leaving the parent when the walk passed a state
  // outside it), and so is a set of maps whose orbit outgrows it. A walk
  // that comes back to another state than its first is a map that sends two
  // states to one: named so, with the two states.
  std::uint64_t calls = 0;
  // Halving takes 1 to 0 and then leaves 0 in place, so state 1 is never reached again. The name
  // given as the last argument appears in the error; maps made without one are named by their
  // position in the reducer.
  auto halving = ClosureSymmetryMap::make(
      std::uint64_t{1} << 62, [&](PackedState s) { ++calls; return std::pair{s >> 1, Complex(1, 0)}; },
      "user symmetry 3");
  expect_error(
      [&] {
        GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).build(),
                                                     PackedReducer().with_map(halving, 0), true, false);
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: user symmetry 3 is no permutation of the states: it takes both state 1 "
      "and state 0 to state 0");
  // The parent has 16 states, so 32 calls are the most allowed here, although the declared period
  // is 2^62.
  EXPECT_LE(calls, 2u * 16u);
  // A longer tail and cycle: 9 -> 10 -> 11 -> 12 -> 13 -> 11, so 10 and 13
  // both go to 11.
  auto rho = ClosureSymmetryMap::make(std::uint64_t{1} << 62, [](PackedState s) {
    return std::pair{s == 13 ? PackedState{11} : s >= 9 && s < 13 ? s + 1 : s, Complex(1, 0)};
  });
  // No parent basis is involved, so the reducer must notice the loop by itself. The walk from 9
  // enters the cycle 11, 12, 13 at 11, and the message names the two states that lead there.
  expect_error([&] { PackedReducer().with_map(rho, 0).trace(9); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: symmetry generator 0 is no permutation of the states: it takes "
               "both state 10 and state 13 to state 11");
  auto counting = ClosureSymmetryMap::make(
      std::uint64_t{1} << 62, [](PackedState s) { return std::pair{s + 1, Complex(1, 0)}; });
  // The walk counts up through 15 and then steps to 16, the first value outside the four-site
  // states, so this is reported as leaving the parent and not as a failed permutation.
  expect_error(
      [&] {
        GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(4, 1).build(),
                                                     PackedReducer().with_map(counting, 0), true, false);
      },
      ErrorKind::IncompatibleSymmetry,
      "incompatible symmetry request: a symmetry map leaves the parent basis: symmetry generator 0 takes an "
      "accepted state outside the 16 accepted states of the basis");
  // Two maps that each close but whose group is larger than the parent.
  auto swap01 = ClosureSymmetryMap::make(2, [](PackedState s) {
    // This exchanges 0 and 1, and the next map exchanges 1 and 40. Each closes after two steps,
    // but together they link 0, 1 and 40, three states against the two of a one-site parent. The
    // message names no single generator.
    return std::pair{s < 2 ? s ^ 1 : s, Complex(1, 0)};
  });
  auto shift = ClosureSymmetryMap::make(2, [](PackedState s) {
    return std::pair{s == 1 ? PackedState{40} : s == 40 ? PackedState{1} : s, Complex(1, 0)};
  });
  expect_error(
      [&] {
        GeneralBasis<SpinBasis1D>::from_reducer_impl(SpinBasisBuilder(1, 1).build(),
                                                     PackedReducer().with_map(swap01, 0).with_map(shift, 0),
                                                     true, false);
      },
      ErrorKind::IncompatibleSymmetry, "incompatible symmetry request: a symmetry map leaves the parent basis");
}

TEST(GeneralBasis, WideTranslationSectors) {
  auto T =
      shared_lattice_map<WideState<4>>(LatticeSymmetryMap::make(2, translated_sites(200), std::nullopt, false));
  // The map is shared by all four sectors, while the parent is rebuilt for each because it is
  // moved into the basis.
  for (int k : {0, 1, 2, 7}) {
    auto parent = WideSpinBasis<4>::with_normalization(200, 2, SpinNormalization::AngularMomentum);
    auto basis = GeneralBasis<WideSpinBasis<4>>::from_reducer_impl(
        std::move(parent), SymmetryReducer<WideState<4>>().with_map(T, k), false, false);
    // A pair of up spins is fixed by its distance round the ring, 1 to 100, which gives 100
    // orbits. At distance 100 the pair returns after 100 translations instead of 200, with a
    // weight of (-1)^k, so odd sectors lose that orbit and keep 99.
    EXPECT_EQ(basis.len(), k % 2 == 0 ? 100u : 99u) << k;
  }
}

}  // namespace
}  // namespace talvo
