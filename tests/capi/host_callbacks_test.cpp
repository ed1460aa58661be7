/*
 * Tests the adapters that turn host C callbacks, in a 32-bit and a 64-bit convention, into
 * operators and symmetry maps of a user basis. The same small spin callbacks are instantiated for
 * both word sizes, wrapped by the adapters and put into a basis, whose matrices are compared with
 * those of the built-in spin chain. The remaining tests steer the callbacks through their argument
 * arrays into failures and compare the error kinds and texts. Those arrays have to hold as many
 * words as the chosen behaviour reads, since the callbacks check no length.
 */
#include "capi/host_callbacks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "basis/chain_test_support.hpp"
#include "basis/general_basis.hpp"
#include "basis/packed_basis.hpp"
#include "basis/spin_basis.hpp"
#include "basis/user_basis.hpp"
#include "capi/host_spin_letters.hpp"
#include "core/utf8.hpp"

namespace talvo::capi {
namespace {

using testing::expect_complex_near;
using testing::expect_error;

// Host callbacks of a spin one-half chain (bit i set = site i up), written
// once per convention. arguments[0] selects a behaviour: 0 the plain spin
// letters (+, -, z), 1 a status of arguments[1], 2 a NaN element, 3 the
// element (arguments[1] * 1e-16, 0) with the state unchanged.
template <typename Io, typename Word>
std::int32_t spin_operator(Io* io, char symbol, std::int32_t site, std::int32_t, const Word* arguments) {
  switch (arguments[0]) {
    case 1:
      return static_cast<std::int32_t>(arguments[1]);
    case 2:
      // The status is still 0, so the callback claims success and the adapter has to notice the
      // NaN by itself.
      io->re = std::numeric_limits<double>::quiet_NaN();
      return 0;
    case 3:
      // The state in io is not touched, so the image is the incoming state. An argument of 3 gives
      // 3e-16, which lets a test place the element just above or below the cut-off.
      io->re = static_cast<double>(arguments[1]) * 1e-16;
      return 0;
    default:
      return testing::host_spin_letter(io, symbol, site);
  }
}

// Translation by one site on arguments[0] sites; arguments[1] = 1 returns a
// zero phase.
template <typename Word>
Word translate(Word state, std::int32_t, std::int8_t* phase, const Word* arguments) {
  const Word n = arguments[0];
  // Otherwise the phase is left as the adapter set it, and the symmetry test below expects that to
  // count as 1.
  if (arguments[1] == 1) *phase = 0;
  // Moves each bit up one site and brings the top bit round to site 0. For n = 4 and 1001, the
  // left shift gives 10010, the right shift by 3 gives 1, and the mask cuts 10011 to 0011. n must
  // be at least 1 and smaller than the word's width, or the shifts are undefined.
  const Word mask = (Word{1} << n) - 1;
  return ((state << 1) | (state >> (n - 1))) & mask;
}

std::vector<PackedState> fixed_weight(unsigned sites, int up) {
  std::vector<PackedState> out;
  // Counting upwards gives the states in ascending order: 4 sites with 2 up yield 3, 5, 6, 9, 10
  // and 12.
  for (std::uint64_t s = 0; s < (1ull << sites); ++s)
    if (__builtin_popcountll(s) == up) out.push_back(s);
  return out;
}

// A registered-style user basis of the spin chain in either convention.
PackedBasis user_chain(bool wide_abi, unsigned sites, int up, std::optional<std::int32_t> sector,
                       bool reverse) {
  UserBasisBuilder builder = UserBasisBuilder(sites).states(fixed_weight(sites, up));
  SymmetryReducer<PackedState> reducer;
  // Every letter shares one callback, which tells them apart by its symbol argument. The argument
  // vector built as (1, 0) is a single word of value 0, the plain spin letters.
  for (char32_t letter : {U'+', U'-', U'z'}) {
    if (wide_abi)
      builder = std::move(builder).with_operator(
          letter, host_operator_64(spin_operator<talvo_user_operator_result_64, std::uint64_t>,
                                   std::make_shared<const std::vector<std::uint64_t>>(1, 0), sites, letter));
    else
      builder = std::move(builder).with_operator(
          letter, host_operator_32(spin_operator<talvo_user_operator_result_32, std::uint32_t>,
                                   std::make_shared<const std::vector<std::uint32_t>>(1, 0), sites, letter));
  }
  // Without a sector the reducer stays empty and the listed states are used as they are. With one,
  // the arguments {sites, 0} make translate shift the whole ring with an untouched phase.
  if (sector) {
    auto map = wide_abi ? user_symmetry_map_64(translate<std::uint64_t>, 0, sites, {sites, 0}, sites)
                        : user_symmetry_map_32(translate<std::uint32_t>, 0, sites, {sites, 0}, sites);
    reducer = std::move(reducer).with_map(map, *sector);
  }
  auto reduced = GeneralBasis<UserBasis>::from_reducer_impl(std::move(builder).build(), std::move(reducer),
                                                            true, reverse);
  PackedBasis basis(std::move(reduced));
  return reverse ? PackedBasis::reversed(std::move(basis)) : basis;
}

TEST(HostCallbackTest, TranslationSectorReproducesTheBuiltInChain) {
  const std::uint64_t L = 12;
  const PackedBasis chain(SpinBasisBuilder(L, 1).up(6).momentum(0).build());
  // 80 is the number of translation orbits of 12 sites with 6 up: rotations fix 924 + 20 + 2 * 6 +
  // 2 * 2 = 960 states in total, and 960 / 12 = 80. At momentum 0 each orbit gives one basis
  // state.
  ASSERT_EQ(chain.len(), 80u);
  const auto terms = testing::heisenberg_ring_terms(L);
  // Eigenvalues are compared rather than entries, because they do not depend on the order of the
  // basis states, which the reverse flag changes.
  const auto expected = testing::eigenvalues(testing::assemble(chain, terms), 80);
  for (bool wide_abi : {false, true})
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "64-bit " << wide_abi << " reverse " << reverse);
      const PackedBasis user = user_chain(wide_abi, L, 6, 0, reverse);
      ASSERT_EQ(user.len(), 80u);
      const auto h = testing::assemble(user, terms);
      EXPECT_LT(testing::max_hermiticity_defect(h, 80), 1e-12);
      const auto w = testing::eigenvalues(h, 80);
      for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-10);
    }
}

TEST(HostCallbackTest, FullUserChainMatchesThePlainChainMatrix) {
  // Without symmetries the user basis is the chain itself, entry for entry.
  const std::uint64_t L = 8;
  const PackedBasis chain(SpinBasisBuilder(L, 1).up(4).build());
  const PackedBasis user = user_chain(false, L, 4, std::nullopt, false);
  ASSERT_EQ(user.len(), chain.len());
  // Equal order of states comes first; without it the entry-by-entry comparison below would have
  // no meaning.
  for (std::uint64_t i = 0; i < chain.len(); ++i) ASSERT_EQ(user.state(i), chain.state(i));
  const auto a = testing::assemble(chain, testing::heisenberg_ring_terms(L));
  const auto b = testing::assemble(user, testing::heisenberg_ring_terms(L));
  for (std::size_t i = 0; i < a.size(); ++i) expect_complex_near(b[i], a[i]);
  // The list form agrees with the visits.
  const std::vector<std::uint64_t> sites{0, 1};
  const auto list = user.apply_local_transitions(user.state(5), "+-", sites);
  const auto reference = chain.apply_local_transitions(chain.state(5), "+-", sites);
  ASSERT_EQ(list.size(), reference.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], reference[i]);
}

// Runs one host operator call of the 32-bit convention on state 1, site 0.
TransitionList<PackedState> run_host32(std::vector<std::uint32_t> arguments, char32_t letter,
                                       PackedState state = 1, std::uint64_t site = 0) {
  // The basis lists just the given state, so a test can send a state that is too wide for the
  // convention through the ordinary visit and see the adapter's answer.
  const UserBasis basis =
      UserBasisBuilder(4)
          .states({state})
          .with_operator(
              letter,
              host_operator_32(spin_operator<talvo_user_operator_result_32, std::uint32_t>,
                               std::make_shared<const std::vector<std::uint32_t>>(arguments), 4, letter))
          .build();
  std::string utf8 = utf8_text(letter);
  const std::vector<std::uint64_t> sites{site};
  TransitionList<PackedState> out;
  basis.visit_local_unreduced_transitions(state, utf8, sites, [&](PackedState s, Complex a) {
    out.push_back({s, a});
  });
  return out;
}

TEST(HostCallbackTest, HostCallbackFailuresGiveTheirTexts) {
  const ErrorKind op = ErrorKind::InvalidOperator;
  const std::string prefix = "invalid or unregistered operator: ";
  // In {1, 7} the 1 selects the status behaviour and the 7 is the status returned.
  expect_error([] { run_host32({1, 7}, U'x'); }, op, prefix + "user operator 'x' returned status 7");
  expect_error(
      [] {
        // The cast to unsigned and back in the callback gives status -1, which lies outside 1 to
        // 255.
        run_host32({1, static_cast<std::uint32_t>(-1)}, U'x');
      },
      op,
      prefix + "user operator 'x' returned status outside 1 to 255: the callback failed without a status of "
               "its own (a ctypes callback that raises answers an undefined value); catch failures inside the "
               "callback and return a status from 1 to 255");
  expect_error([] { run_host32({2}, U'x'); }, op,
               prefix + "user operator 'x' returned a non-finite matrix element");
  expect_error([] { run_host32({1, 3}, U'\''); }, op, prefix + "user operator '\\'' returned status 3");
  expect_error([] { run_host32({1, 3}, U'\\'); }, op, prefix + "user operator '\\\\' returned status 3");
  expect_error([] { run_host32({1, 3}, U'\t'); }, op, prefix + "user operator '\\t' returned status 3");
  expect_error([] { run_host32({1, 3}, U'\x01'); }, op, prefix + "user operator '\\u{1}' returned status 3");
  // The adapter refuses what the convention cannot carry.
  expect_error([] { run_host32({0}, U'z', PackedState{1} << 32); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a user operator produced a state outside the 32-bit ABI");
  expect_error([] { run_host32({0}, U'z', 1, 4); }, ErrorKind::SiteOutOfRange);
  // Called directly, without a basis around it, so that the site reaches the adapter unchecked.
  // 2^31 is one more than the largest int32_t.
  const UserOperator direct =
      host_operator_32(spin_operator<talvo_user_operator_result_32, std::uint32_t>,
                       std::make_shared<const std::vector<std::uint32_t>>(1, 0), 4, U'z');
  auto ignore = [](PackedState, Complex) {};
  expect_error([&] { direct(1, 1ull << 31, UserEmit(ignore)); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: a user operator site exceeds i32");
  // Null callbacks and letters outside ASCII are refused when the adapter is made, before any
  // state is visited; the convention passes the symbol as one char.
  expect_error([] { host_operator_32(nullptr, nullptr, 4, U'z'); }, ErrorKind::InvalidOptions,
               "invalid options: user operator callback is null");
  expect_error(
      [] { host_operator_32(spin_operator<talvo_user_operator_result_32, std::uint32_t>, nullptr, 4, U'é'); },
      op, prefix + "é");
}

TEST(HostCallbackTest, HostAmplitudeThreshold) {
  // The two elements lie on either side of the cut-off, which is therefore somewhere from 1e-16 up
  // to 3e-16. A dropped element gives an empty list, not an error.
  EXPECT_TRUE(run_host32({3, 1}, U'z').empty());   // hypot(1e-16, 0) is no image
  EXPECT_EQ(run_host32({3, 3}, U'z').size(), 1u);  // 3e-16 is one
  const auto one = run_host32({0}, U'z');
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].state, PackedState{1});
  // State 1 has site 0 up, where z gives +1/2 and leaves the state alone.
  expect_complex_near(one[0].amplitude, Complex(0.5, 0.0));
}

TEST(HostCallbackTest, SymmetryCallbackFailuresGiveTheirTexts) {
  // The second argument is the number by which the message names the symmetry, hence 2, 1 and 0 in
  // the three texts. The arguments {4, 1} make translate return a zero phase, {4, 0} do not.
  auto zero = user_symmetry_map_32(translate<std::uint32_t>, 2, 4, {4, 1}, 4);
  expect_error([&] { zero->apply(PackedState{3}); }, ErrorKind::IncompatibleSymmetry,
               "incompatible symmetry request: user symmetry 2 returned zero phase");
  auto narrow = user_symmetry_map_32(translate<std::uint32_t>, 1, 4, {4, 0}, 4);
  expect_error([&] { narrow->apply(PackedState{1} << 32); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: user symmetry 1 received a state outside the 32-bit ABI");
  auto wide = user_symmetry_map_64(translate<std::uint64_t>, 0, 4, {4, 0}, 4);
  // PackedState is wider than 64 bits, so even the wide convention has states it must refuse; 2^64
  // is the first of them.
  expect_error([&] { wide->apply(PackedState{1} << 64); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: user symmetry 0 received a state outside the 64-bit ABI");
  const auto [image, phase] = wide->apply(PackedState{0b1001});
  EXPECT_EQ(image, PackedState{0b0011});
  expect_complex_near(phase, Complex(1.0, 0.0));
  expect_error([] { user_symmetry_map_64(nullptr, 0, 4, {}, 4); }, ErrorKind::InvalidOptions,
               "invalid options: user symmetry callback is null");
  // A zero phase met while the basis is reduced ends the construction.
  auto zero_map = user_symmetry_map_32(translate<std::uint32_t>, 0, 4, {4, 1}, 4);
  // The basis itself builds without trouble, since the map is first called during the reduction
  // inside the lambda below.
  UserBasis basis = UserBasisBuilder(4).states(fixed_weight(4, 2)).build();
  expect_error(
      [&] {
        GeneralBasis<UserBasis>::from_reducer_impl(
            basis, SymmetryReducer<PackedState>().with_map(zero_map, 0), true, false);
      },
      ErrorKind::IncompatibleSymmetry, "incompatible symmetry request: user symmetry 0 returned zero phase");
}

}  // namespace
}  // namespace talvo::capi
