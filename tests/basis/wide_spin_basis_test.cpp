/*
 * Tests the enumeration of wide spin states with fixed up counts, and how operator letters act on
 * them. States are held in ascending order without repeats, and index is the inverse of state.
 * Expected lists come from binomial counts, from the packed enumeration on chains of up to 128
 * sites, and from states written out by hand. Further tests cover the refusal of bases too large
 * to hold and the amplitudes under the three normalizations. apply_local also works on states
 * outside the enumerated sector, whereas index refuses them.
 */
#include "basis/wide_spin_basis.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvo {
namespace {

// Returns the thrown TalvoError by value so that tables can store it. When f does not throw, a
// test failure is recorded and a placeholder error is returned, so the comparisons that follow
// still run.
template <typename F>
TalvoError error_of(F&& f) {
  try {
    f();
  } catch (const TalvoError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return TalvoError::internal_state("no error");
}

// Starts from the all-down state and sets each listed site, so order and repeats in the list make
// no difference. Positions must lie below 64 * N.
template <std::size_t N>
WideState<N> with_bits(std::initializer_list<std::uint64_t> bits) {
  WideState<N> s;
  for (auto b : bits) s.set(b);
  return s;
}

// Checks the list is strictly ascending, every state has an allowed up count
// and no bit at or above the site count, and every index finds its state.
template <std::size_t N>
void expect_consistent(const WideSpinBasis<N>& basis, const std::vector<std::uint64_t>& counts) {
  // The fatal checks below return from this helper only, so a caller carries on with its own
  // checks after a failure here.
  const auto& states = basis.states();
  ASSERT_EQ(basis.len(), states.size());
  for (std::uint64_t i = 0; i < basis.len(); ++i) {
    const auto& s = basis.state(i);
    // The first state has no predecessor. Strict comparison of neighbours is enough to rule out
    // repeats anywhere in the list.
    if (i > 0) {
      ASSERT_LT(states[i - 1], s) << i;
    }
    ASSERT_LE(s.bit_length(), basis.sites());
    ASSERT_NE(std::find(counts.begin(), counts.end(), s.popcount()), counts.end());
    ASSERT_EQ(basis.index(s), i);
  }
}

TEST(WideSpinBasis, TwoHundredSitesUpCountTwo) {
  auto basis = WideSpinBasis<4>::with_normalization(200, 2, SpinNormalization::Pauli);
  EXPECT_EQ(basis.len(), 19900u);  // binomial(200, 2)
  expect_consistent(basis, {2});
  // In ascending order the two lowest sites come first and the two highest last.
  EXPECT_EQ(basis.state(0), with_bits<4>({0, 1}));
  EXPECT_EQ(basis.state(19899), with_bits<4>({198, 199}));
  EXPECT_EQ(basis.sectors(), std::optional<SectorList>(SectorList{2}));
  // Colexicographic rank: bits p < q sit at binomial(q, 2) + p.
  EXPECT_EQ(basis.index(with_bits<4>({5, 130})), 130u * 129 / 2 + 5);

  // These have too few up spins, a spin on site 200 just past the last site 199, and too many up
  // spins. The second fits the 256-bit storage, so storage size alone cannot reject it.
  for (const auto& outside : {with_bits<4>({0}), with_bits<4>({0, 200}), with_bits<4>({1, 2, 3})})
    EXPECT_EQ(error_of([&] { basis.index(outside); }).kind(), ErrorKind::StateNotInBasis);
  // The up count is right, but site 255 is outside the chain. find answers with an empty result
  // where index throws.
  EXPECT_FALSE(basis.find(with_bits<4>({3, 255})));
  EXPECT_EQ(error_of([&] { basis.state(19900); }).kind(), ErrorKind::StateNotInBasis);
}

TEST(WideSpinBasis, AgreesWithPackedEnumeration) {
  // Independent truth for chains that also fit 128 bits.
  for (std::uint64_t sites : {1, 7, 64, 65, 128}) {
    // The chain lengths lie around the word boundaries at 64 and 128, and counts near the full
    // length fill whole words with ones.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, sites - 1, sites}) {
      // A single site cannot hold three spins. Three spins on 128 sites would give 341376 states,
      // so that case is skipped.
      if (count > sites || (sites == 128 && count == 3)) continue;
      const auto packed = fixed_weight_states(sites, true, count);
      auto wide = WideSpinBasis<4>::with_normalization(sites, count, SpinNormalization::AngularMomentum);
      ASSERT_EQ(wide.len(), packed.size()) << sites << " " << count;
      for (std::size_t i = 0; i < packed.size(); ++i) {
        const auto& s = wide.state(i);
        // The packed integer splits into its low half in word 0 and its high half in word 1, and
        // the two upper words must stay empty.
        ASSERT_EQ(s[0], static_cast<std::uint64_t>(packed[i]));
        ASSERT_EQ(s[1], static_cast<std::uint64_t>(packed[i] >> 64));
        ASSERT_EQ(s[2] | s[3], 0u);
      }
    }
  }
}

TEST(WideSpinBasis, CountsUpToTheFullWidthWithoutDeepCalls) {
  // With one spin down there are as many states as sites, although the up count is close to the
  // full width. Recursion with one level per spin would go thousands of calls deep.
  auto nearly_full = WideSpinBasis<256>::with_normalization(16384, 16383, SpinNormalization::Pauli);
  ASSERT_EQ(nearly_full.len(), 16384u);
  WideState<256> all = ~WideState<256>{};
  // The step 1021 is not a multiple of 64, so each sample has its missing bit at a different place
  // within a word.
  for (std::uint64_t i = 0; i < 16384; i += 1021) {
    // Ascending order: the missing bit moves down from the top.
    WideState<256> expected = all;
    expected.clear(16383 - i);
    ASSERT_EQ(nearly_full.state(i), expected);
  }
  EXPECT_EQ(nearly_full.index(nearly_full.state(777)), 777u);

  // The extreme counts, all up and none up, each leave exactly one state.
  auto full = WideSpinBasis<256>::with_normalization(16384, 16384, SpinNormalization::Pauli);
  ASSERT_EQ(full.len(), 1u);
  EXPECT_EQ(full.state(0), all);
  auto empty = WideSpinBasis<64>::with_normalization(4096, 0, SpinNormalization::Pauli);
  ASSERT_EQ(empty.len(), 1u);
  EXPECT_TRUE(empty.state(0).is_zero());
  // With a single up spin the index equals the site, so state 999 has bit 999 set.
  auto ones = WideSpinBasis<16>::with_normalization(1000, 1, SpinNormalization::Pauli);
  ASSERT_EQ(ones.len(), 1000u);
  EXPECT_EQ(ones.state(999), with_bits<16>({999}));
}

TEST(WideSpinBasis, SectorUnionsAreCanonical) {
  auto basis = WideSpinBasis<4>::from_particle_sectors_with_normalization(40, {3, 1, 3},
                                                                          SpinNormalization::AngularMomentum);
  // The given list {3, 1, 3} is sorted and its repeat removed before states are counted: 40 states
  // with one spin up and 40 * 39 * 38 / 6 = 9880 with three.
  EXPECT_EQ(basis.sectors(), std::optional<SectorList>(SectorList{1, 3}));
  EXPECT_EQ(basis.len(), 40u + 9880u);
  expect_consistent(basis, {1, 3});

  // Repeats given straight to the list constructor do not duplicate states.
  auto repeated = WideSpinBasis<4>::from_optional_particle_sectors(30, SectorList{2, 0, 2, 30, 0},
                                                                   SpinNormalization::AngularMomentum);
  EXPECT_EQ(repeated.sectors(), std::optional<SectorList>(SectorList{0, 2, 30}));
  // Counts 0 and 30 add one state each, and count 2 adds 30 * 29 / 2 = 435.
  EXPECT_EQ(repeated.len(), 1u + 435u + 1u);
  expect_consistent(repeated, {0, 2, 30});

  // Many small runs merge into one ascending list.
  auto many = WideSpinBasis<4>::from_particle_sectors_with_normalization(
      12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, SpinNormalization::AngularMomentum);
  ASSERT_EQ(many.len(), 4096u);
  // The 13 sectors together hold all 2^12 patterns, so after the merge the state at position i is
  // the number i itself. Sectors merely placed one after another would fail already at position 3.
  for (std::uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(many.state(i)[0], i);

  // An empty list is not the same as no list: here it yields a basis without states, while
  // std::nullopt yields the unrestricted chain. The constructor for sector unions refuses an empty
  // list.
  auto none = WideSpinBasis<4>::from_optional_particle_sectors(200, SectorList{}, SpinNormalization::Pauli);
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(error_of([&] { none.index(WideState<4>{}); }).kind(), ErrorKind::StateNotInBasis);
}

TEST(WideSpinBasis, UnrestrictedChains) {
  auto basis = WideSpinBasis<4>::with_normalization(10, std::nullopt, SpinNormalization::Pauli);
  ASSERT_EQ(basis.len(), 1024u);
  EXPECT_FALSE(basis.sectors());
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(basis.state(i)[0], i);
  // This counts 2^24 states without building them; 24 sites is the longest unrestricted chain that
  // is allowed.
  EXPECT_EQ(WideSpinBasis<4>::state_count(24, std::nullopt), 16777216u);
}

TEST(WideSpinBasis, ConstructionErrors) {
  const auto code = SpinNormalization::AngularMomentum;
  // Each error is captured while the table is being built, and the loop below only compares. The
  // upper site limit is 64 * N, so each template size has its own range in the message.
  const struct {
    TalvoError error;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {error_of([&] { WideSpinBasis<4>::with_normalization(0, 1, code); }), ErrorKind::UnsupportedBackend,
       "unsupported backend: wide spin basis needs 1..=256 sites"},
      {error_of([&] { WideSpinBasis<4>::with_normalization(257, 1, code); }), ErrorKind::UnsupportedBackend,
       "unsupported backend: wide spin basis needs 1..=256 sites"},
      {error_of([&] { WideSpinBasis<16>::with_normalization(1025, 1, code); }), ErrorKind::UnsupportedBackend,
       "unsupported backend: wide spin basis needs 1..=1024 sites"},
      {error_of([&] { WideSpinBasis<64>::with_normalization(0, std::nullopt, code); }),
       ErrorKind::UnsupportedBackend, "unsupported backend: wide spin basis needs 1..=4096 sites"},
      {error_of([&] { WideSpinBasis<256>::with_normalization(16385, 1, code); }),
       ErrorKind::UnsupportedBackend, "unsupported backend: wide spin basis needs 1..=16384 sites"},
      {error_of([&] { WideSpinBasis<4>::with_normalization(25, std::nullopt, code); }),
       ErrorKind::InvalidOptions,
       "invalid options: an unrestricted wide spin basis above 24 sites is not enumerable; select a "
       "particle sector"},
      {error_of([&] {
         WideSpinBasis<4>::from_particle_sectors_with_normalization(200, {2, 201}, code);
       }),
       ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: particle count exceeds the wide spin site count"},
      // The empty union is refused before the site count is checked.
      {error_of([&] { WideSpinBasis<4>::from_particle_sectors_with_normalization(0, {}, code); }),
       ErrorKind::InvalidSector, "invalid Hilbert-space sector: wide spin sector union must be nonempty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_STREQ(c.error.what(), c.message);
  }
}

TEST(WideSpinBasis, UnholdableUnionRefusedBeforeAllocating) {
  // binomial(16384, 2) + 1 states of 2 KiB each cannot be held.
  const auto code = SpinNormalization::Pauli;
  // 16384 * 16383 / 2 = 134209536 states have two spins up, and the full state adds one. At 256
  // words of 8 bytes, or 2048 bytes each, they take 274861131776 bytes.
  TalvoError e = error_of([&] {
    WideSpinBasis<256>::from_particle_sectors_with_normalization(16384, {16384, 2}, code);
  });
  EXPECT_EQ(e.kind(), ErrorKind::UnsupportedBackend);
  // Only the start of the message is compared, which leaves the limit named after it open.
  EXPECT_TRUE(std::string(e.what()).starts_with(
      "unsupported backend: a basis of 134209537 states is too large to hold: they take 274861131776 bytes, more "
      "than the "))
      << e.what();
  // A union whose count does not fit 64 bits saturates instead of wrapping.
  EXPECT_EQ(WideSpinBasis<256>::state_count(16384, SectorList{8192, 8000}), ~0ull);
  EXPECT_EQ(error_of([&] { WideSpinBasis<256>::with_normalization(16384, 8192, code); }).kind(),
            ErrorKind::UnsupportedBackend);
}

TEST(WideSpinBasis, ApplyLocalLetters) {
  using S = WideState<4>;
  // The states below need not belong to the one-spin sector of the basis they are used with: this
  // one has no spin up and up01 has two.
  const S down;  // every site down
  const S up1 = with_bits<4>({1});
  const S up0 = with_bits<4>({0});
  const S up01 = with_bits<4>({0, 1});
  const S up199 = with_bits<4>({199});
  const std::uint64_t s0[] = {0}, s1[] = {1}, s01[] = {0, 1}, s199[] = {199};
  // Each ladder letter contributes 2 under Pauli and 1 under the other two codes, so "+-" gives 2
  // * 2 = 4. For 'y' the sign depends on the starting spin: -i when raising, +i when lowering. The
  // bar in "z|z" uses no site. An empty image means the state was annihilated, and its amplitude
  // is not compared.
  const struct {
    SpinNormalization code;
    S state;
    const char* text;
    Sites sites;
    std::optional<S> image;
    Complex amplitude;
  } cases[] = {
      {SpinNormalization::AngularMomentum, up1, "+-", s01, up0, 1.0},
      {SpinNormalization::Pauli, up1, "+-", s01, up0, 4.0},
      {SpinNormalization::PauliCartesian, up1, "+-", s01, up0, 1.0},
      {SpinNormalization::AngularMomentum, up0, "z", s0, up0, 0.5},
      {SpinNormalization::AngularMomentum, down, "z", s0, down, -0.5},
      {SpinNormalization::Pauli, up0, "z", s0, up0, 1.0},
      {SpinNormalization::PauliCartesian, down, "z", s0, down, -1.0},
      {SpinNormalization::AngularMomentum, down, "y", s0, up0, Complex(0, -0.5)},
      {SpinNormalization::AngularMomentum, up0, "y", s0, down, Complex(0, 0.5)},
      {SpinNormalization::Pauli, down, "y", s0, up0, Complex(0, -1)},
      {SpinNormalization::Pauli, down, "x", s0, up0, 1.0},
      {SpinNormalization::AngularMomentum, up0, "x", s0, down, 0.5},
      {SpinNormalization::PauliCartesian, up0, "x", s0, down, 1.0},
      {SpinNormalization::Pauli, down, "n", s0, std::nullopt, 0.0},
      {SpinNormalization::Pauli, up0, "n", s0, up0, 1.0},
      {SpinNormalization::Pauli, up1, "I", s1, up1, 1.0},
      {SpinNormalization::Pauli, up0, "+", s0, std::nullopt, 0.0},
      {SpinNormalization::Pauli, down, "-", s0, std::nullopt, 0.0},
      {SpinNormalization::Pauli, down, "+", s199, up199, 2.0},
      {SpinNormalization::Pauli, up01, "z|z", s01, up01, 1.0},
      // The '+' acts first and annihilates: the unknown letter is never read.
      {SpinNormalization::Pauli, up1, "q+", s01, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    auto basis = WideSpinBasis<4>::with_normalization(200, 1, c.code);
    auto got = basis.apply_local(c.state, c.text, c.sites);
    // Stops before the image is dereferenced if one side has a result and the other has none.
    ASSERT_EQ(got.has_value(), c.image.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->state, *c.image) << c.text;
      EXPECT_EQ(got->amplitude, c.amplitude) << c.text;
    }
  }

  auto basis = WideSpinBasis<4>::with_normalization(200, 1, SpinNormalization::Pauli);
  // On the all-down state '+' succeeds on site 1, so 'q' is reached and refused. In the table the
  // same text stops at '+' and gives no error.
  TalvoError unknown = error_of([&] { basis.apply_local(down, "q+", s01); });
  EXPECT_STREQ(unknown.what(), "invalid or unregistered operator: q"
               "; this basis accepts [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\"]");
  // Even the identity letter has its site checked, and 200 is the first position past the chain.
  const std::uint64_t at_sites[] = {200};
  TalvoError site = error_of([&] { basis.apply_local(down, "I", at_sites); });
  EXPECT_STREQ(site.what(), "site 200 is outside a lattice with 200 sites");
  TalvoError arity = error_of([&] { basis.apply_local(down, "+-", s0); });
  EXPECT_STREQ(arity.what(), "invalid coupling: operator arity 2 does not match 1 sites");
}

TEST(WideSpinBasis, SharedOperations) {
  auto basis = WideSpinBasis<4>::with_normalization(200, 1, SpinNormalization::Pauli);
  const WideState<4> up5 = with_bits<4>({5});
  EXPECT_EQ(basis.index(up5), 5u);
  auto image = basis.reduction_image(up5);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->representative(), up5);
  EXPECT_EQ(image->orbit_size(), 1u);
  // A state with two spins up lies outside the sector, which gives an empty image and not an
  // error.
  EXPECT_FALSE(basis.reduction_image(with_bits<4>({5, 6})));
  // The state keeps its place, and the source orbit size 4 enters as its square root, 2.
  auto moved = basis.index_transition(up5, 4);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->index, 5u);
  EXPECT_EQ(moved->factor, Complex(2.0, 0.0));
  EXPECT_FALSE(basis.index_transition(WideState<4>{}, 1));

  // One image per state: "+-" on sites (6, 5) moves the up spin from 5 to 6.
  const std::uint64_t sites[] = {6, 5};
  // The checks inside the callback would pass unnoticed if it were never called, so the calls are
  // counted.
  int calls = 0;
  basis.visit_local_unreduced_transitions(up5, "+-", sites, [&](const WideState<4>& s, Complex a) {
    ++calls;
    EXPECT_EQ(s, with_bits<4>({6}));
    EXPECT_EQ(a, Complex(4.0, 0.0));
  });
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(basis.operator_preserves_particle_sector("+-"));
  EXPECT_TRUE(basis.operator_preserves_particle_sector("zz"));
  // A lone '+' changes the up count, and 'x' flips a spin, so neither stays in the sector; in "+-"
  // the two changes cancel.
  EXPECT_FALSE(basis.operator_preserves_particle_sector("+"));
  EXPECT_FALSE(basis.operator_preserves_particle_sector("x"));
  EXPECT_EQ(error_of([&] { basis.operator_preserves_particle_sector("q"); }).kind(),
            ErrorKind::InvalidOperator);
  // Without a sector the answer is true before the letters are looked at, so the unknown 'q'
  // raises no error here, unlike in the check above.
  auto unrestricted = WideSpinBasis<4>::with_normalization(3, std::nullopt, SpinNormalization::Pauli);
  EXPECT_TRUE(unrestricted.operator_preserves_particle_sector("q"));
}

}  // namespace
}  // namespace talvo
