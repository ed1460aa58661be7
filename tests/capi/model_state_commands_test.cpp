/*
 * Checks the commands that act on single basis states of a registered model: listing the
 * transitions that given terms make from kets, and reducing states to their orbit representatives.
 * Each test creates a model by JSON, passes its handle to one of two thin request helpers, and
 * compares the typed result or the exact error text. Expected values come from small rings worked
 * out by hand, from a dense matrix built by a second path, or from the limits of 64-bit, 128-bit
 * and wider state numbers.
 */
#include "capi/model_state_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "capi/command_test_support.hpp"
#include "core/number_format.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;
using testing::create_model;
using testing::ring_terms;
using testing::run_as;
using testing::run_command;
using testing::translation;

// One more than the largest unsigned 128-bit integer, so it is the smallest number that no longer
// fits.
const std::string kTwoPow128 = "340282366920938463463374607431768211456";

// The entry of a state outside the basis: the state and `compatible` false.
ReductionEntry only_state(std::string state) {
  // Every field but the state keeps its default, so comparing with this entry also checks that
  // nothing else was filled in.
  ReductionEntry out;
  out.state = std::move(state);
  return out;
}

// Terms and kets are spliced in as raw JSON, so the caller supplies the brackets and quotes; only
// the handle is quoted here.
TransitionsResult bra_ket(const std::string& handle, const std::string& terms, const std::string& kets) {
  return run_as<TransitionsResult>(R"({"operation":"bra_ket_terms_model","handle":")" + handle +
                                   R"(","terms":)" + terms + R"(,"kets":)" + kets + "}");
}

ReductionsResult reduce(const std::string& handle, const std::string& states) {
  return run_as<ReductionsResult>(R"({"operation":"reduce_states_model","handle":")" + handle +
                                  R"(","states":)" + states + "}");
}

// The extra text follows "up":2 directly, so a nonempty one has to start with a comma. Without
// symmetries the basis has C(4, 2) = 6 states: 3, 5, 6, 9, 10 and 12.
std::string ring_model(const std::string& extra_basis = "") {
  return create_model(R"({"operation":"create_model","basis":{"kind":"spin","sites":4,"up":2)" + extra_basis +
                      R"(},"terms":)" + ring_terms(4, false) + "}");
}

// Odd under the reflection of four sites, as a one-dimensional matrix
// representation.
std::string sector_model() {
  // The reflection swaps 3 with 12 and 5 with 10, and each pair gives one odd combination. It maps
  // 6 and 9 to themselves, so they have no odd part and drop out, leaving a sector of two states.
  return create_model(
      R"({"operation":"create_model","basis":{"kind":"spin","sites":4,"up":2,"matrix_symmetry":{"dimension":1,)"
      R"("selected_row":0,"generators":[{"destinations":[3,2,1,0],"matrix":[[[-1,0]]]}]}},"terms":)" +
      ring_terms(4, false) + "}");
}

TEST(BraKetTermsModel, OperatorModelsHaveNoLocalAction) {
  const auto term_model = registered_model(ring_model());
  // Registering only the term model's compressed matrix gives a model that has entries but no
  // basis to interpret a state in.
  const std::string handle = register_model(RegisteredModel(term_model->csc_operator_model())).handle;
  // The empty list shows that the refusal depends on the kind of model and not on finding a ket to
  // act on.
  for (const char* kets : {"[]", R"(["3"])"}) {
    expect_error([&] { bra_ket(handle, ring_terms(4, false), kets); }, ErrorKind::InvalidOptions,
                 "invalid options: basis-independent operator models do not define local bra-ket actions");
  }
  expect_error([&] { reduce(handle, "[]"); }, ErrorKind::InvalidOptions,
               "invalid options: basis-independent operator models do not define physical-state reduction");
}

TEST(BraKetTermsModel, LatticeKetsListEveryUnreducedTransition) {
  const std::string handle = ring_model();
  EXPECT_TRUE(bra_ket(handle, ring_terms(4, false), "[]").entries.empty());
  // Terms are checked even when there is no ket for them to act on.
  expect_error([&] { bra_ket(handle, R"([{"product":{"local":["bogus"]},"couplings":[]}])", "[]"); },
               ErrorKind::InvalidOperator);
  // A negative number, a fraction, an empty text and 2^128 must each be refused. The valid "3" in
  // front shows that the message names the offending ket and not simply the first one.
  for (const std::string& text : {std::string("-1"), std::string("1.5"), std::string(), kTwoPow128}) {
    expect_error([&] { bra_ket(handle, ring_terms(4, false), R"(["3",")" + text + "\"]"); },
                 ErrorKind::InvalidOptions,
                 "invalid options: ket state \"" + text + "\" is not an unsigned 128-bit integer");
  }
  // 0011 on the four-site ring: two hops of 1/2 (to 0101 and 1010) and four
  // zz bonds of +-1/4, each listed on its own.
  const TransitionsResult listed = bra_ket(handle, ring_terms(4, false), R"(["+3"])");
  // Transitions are summed by bra, so the comparison below does not depend on the order in which
  // they are listed. The request wrote the ket as "+3", while the entries must give it as plain
  // "3".
  std::map<std::string, Complex> hops;
  Complex diagonal = 0.0;
  int diagonal_count = 0;
  for (const TransitionEntry& e : listed.entries) {
    EXPECT_EQ(e.input, 0u);
    EXPECT_EQ(e.ket, "3");
    if (e.bra == "3") {
      diagonal += e.value;
      ++diagonal_count;
      EXPECT_EQ(std::abs(e.value), 0.25);
    } else {
      hops[e.bra] += e.value;
    }
  }
  EXPECT_EQ(diagonal_count, 4);
  // In 0011 the bonds inside the up pair and inside the down pair give +1/4 each, and the two
  // bonds between the pairs give -1/4 each. These values are exact in binary, so the sum can be
  // compared with zero without a tolerance.
  EXPECT_EQ(diagonal, Complex(0.0));
  EXPECT_EQ(hops, (std::map<std::string, Complex>{{"10", 0.5}, {"5", 0.5}}));
}

TEST(BraKetTermsModel, SectorKetsListTheirColumnOfTheCompressedTerms) {
  const std::string handle = sector_model();
  const auto registered = registered_model(handle);
  const auto& sector = std::get<RegisteredProjectedBasisModel<PackedBasis>>(registered->value());
  const std::size_t n = sector.label_states.size();
  ASSERT_GE(n, 2u);
  // The second path: the compressed terms' matrix, column by column.
  CommandRequest typing = read_command_request(
      R"({"operation":"bra_ket_terms_model","handle":"1","kets":[],"terms":)" + ring_terms(4, false) + "}",
      "");
  // The parsed request serves only to turn the JSON terms into typed ones; its handle and its
  // empty ket list play no part in this matrix.
  const Operator reference = registered->temporary_operator(
      typed_terms(std::move(std::get<command::BraKetTermsModel>(typing).terms)), ModelChecks{},
      MatrixFormat::Dense);
  // The values are read row by row: with n = 2, column 1 consists of elements 1 and 3.
  const auto& dense = std::get<Dense>(reference.storage()).values;

  // Input positions: label 0, a state that is no label, label 1.
  const std::string label0 = format_u128(sector.label_states[0]);
  const std::string label1 = format_u128(sector.label_states[1]);
  const TransitionsResult listed =
      bra_ket(handle, ring_terms(4, false), "[\"" + label0 + "\",\"0\",\"+" + label1 + "\"]");
  std::vector<TransitionEntry> expected;
  // Each pair is an input position and the matrix column it must list. Position 1 is missing
  // because state 0 has no spin up, lies outside the sector and must yield no entry.
  for (const auto& [input, column] : {std::pair<std::size_t, std::size_t>{0, 0}, {2, 1}}) {
    for (std::size_t row = 0; row < n; ++row) {
      const Complex v = dense[row * n + column];
      // Elements of rounding size count as zero and are not expected in the list, which matters
      // because the number of entries is compared too.
      if (std::abs(v) > 0x1p-52) {
        expected.push_back({input, format_u128(sector.label_states[row]), column ? label1 : label0, v});
      }
    }
  }
  ASSERT_EQ(listed.entries.size(), expected.size());
  // The order is part of the check: kets as they were given, and within each ket the bras in label
  // order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed.entries[i].input, expected[i].input);
    EXPECT_EQ(listed.entries[i].bra, expected[i].bra);
    EXPECT_EQ(listed.entries[i].ket, expected[i].ket);
    // The two paths may round differently, so values are compared within a tolerance while states
    // and positions must match exactly.
    EXPECT_NEAR(std::abs(listed.entries[i].value - expected[i].value), 0.0, 1e-12);
  }
  expect_error([&] { bra_ket(handle, ring_terms(4, false), R"(["-1"])"); }, ErrorKind::InvalidOptions,
               "invalid options: ket state \"-1\" is not an unsigned 128-bit integer");
}

TEST(ReduceStatesModel, LatticeModelsAnswerTheirReductionImages) {
  // Translation joins 3, 6, 12 and 9 into one orbit of four states, whose smallest member, 3, is
  // the representative of 6.
  const std::string handle = ring_model(R"(,"symmetries":[)" + translation(4, 0) + "]");
  const ReductionsResult result = reduce(handle, R"(["6","15"])");
  EXPECT_FALSE(result.period_product.has_value());
  ASSERT_EQ(result.entries.size(), 2u);
  const ReductionEntry& six = result.entries[0];
  EXPECT_EQ(six.representative, "3");
  EXPECT_EQ(six.orbit_size, 4u);
  EXPECT_TRUE(six.compatible);
  // Both optionals must hold a value before they are dereferenced below, so this check ends the
  // test if either is empty.
  ASSERT_TRUE(six.phase && six.amplitude);
  EXPECT_NEAR(std::abs(*six.phase), 1.0, 1e-12);
  // The amplitude is the phase over the square root of the orbit size, here sqrt(4) = 2.
  EXPECT_NEAR(std::abs(*six.amplitude - *six.phase / 2.0), 0.0, 1e-15);
  EXPECT_FALSE(six.physical_phase_to_representative || six.generator_word);
  // 15 lies outside the up = 2 sector.
  EXPECT_EQ(result.entries[1], only_state("15"));
}

// A label state of a matrix-valued sector is no orbit representative with
// one phase (even a one-dimensional representation's label stands for its
// whole orbit), so reductions are refused, whatever the states given.
TEST(ReduceStatesModel, SectorModelsRefuseReductions) {
  const std::string handle = sector_model();
  const auto& sector =
      std::get<RegisteredProjectedBasisModel<PackedBasis>>(registered_model(handle)->value());
  const std::string label = format_u128(sector.label_states[0]);
  // A real label next to a state outside the sector, no state at all, and a text that is no
  // number: all three meet the same refusal, so it comes before the states are judged.
  for (const std::string& states : {"[\"" + label + "\",\"0\"]", std::string("[]"), std::string(R"(["x"])")}) {
    expect_error([&] { reduce(handle, states); }, ErrorKind::InvalidOptions,
                 "invalid options: matrix-valued symmetry sectors do not define state reductions: a label state "
                 "is not an orbit representative with a single phase (its column spreads over its orbit with "
                 "amplitudes of different sizes, and one orbit may give several columns); read the columns "
                 "with projector_model or apply_projector_model into a model of the sector's chain, and the "
                 "label states with describe_model");
  }
  // A packed lattice model names a badly written state; a number of 128
  // bits or more is no state of its lattice.
  expect_error([&] { reduce(ring_model(), R"(["x"])"); }, ErrorKind::InvalidOptions,
               "invalid options: physical state \"x\" is not an unsigned 128-bit integer");
  // Unlike a ket of bra_ket_terms_model, 2^128 is no error here: it is a well-formed number that
  // is simply no state of the lattice. The answer drops the leading zero of the request.
  EXPECT_EQ(reduce(ring_model(), "[\"0" + kTwoPow128 + "\"]").entries, std::vector{only_state(kTwoPow128)});
}

TEST(ReduceStatesModel, WideModelsReadStatesAtTheBasisWidth) {
  // With one spin up among 200 sites, the basis states are the powers of two from 2^0 to 2^199,
  // most of them beyond 128 bits.
  const std::string handle =
      create_model(R"({"operation":"create_model","basis":{"kind":"spin","sites":200,"up":1},"terms":[]})");
  // 2^200 fits no built-in integer, so its decimal text is made by doubling "1" two hundred times.
  std::string two_pow_200 = "1";
  for (int bit = 0; bit < 200; ++bit) {
    int carry = 0;
    for (auto it = two_pow_200.rbegin(); it != two_pow_200.rend(); ++it) {
      // Digits are doubled from the last to the first: "16" gives 2 with carry 1, then 2 + 1 = 3,
      // hence "32".
      const int d = (*it - '0') * 2 + carry;
      *it = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    // A carry left after the first digit lengthens the number, as when "8" becomes "16".
    if (carry) two_pow_200.insert(two_pow_200.begin(), static_cast<char>('0' + carry));
  }
  // A number wider than the lattice is no state of it, and lies in no sector.
  const ReductionsResult result = reduce(handle, "[\"+4\",\"3\",\"+00" + two_pow_200 + "\"]");
  // 4 has a single bit set and the model has no symmetry, so the state represents itself. 3 has
  // two bits set and misses the sector, and 2^200 needs a site 200 where the last is 199.
  EXPECT_EQ(result.entries[0].representative, "4");
  EXPECT_EQ(result.entries[1], only_state("3"));
  EXPECT_EQ(result.entries[2], only_state(two_pow_200));
  // The terms come with the request, so the model can act although it was created with none.
  // Lowering site 1 and raising site 0 turns ket 2 into bra 1.
  const TransitionsResult hops = bra_ket(
      handle,
      R"([{"product":{"local":["raising","lowering"]},"couplings":[{"coefficient":[1,0],"sites":[0,1]}]}])",
      R"(["2"])");
  ASSERT_EQ(hops.entries.size(), 1u);
  EXPECT_EQ(hops.entries[0].bra, "1");
}

// States are numbered by 64-bit indices: a chain that numbers all of its
// 2^64 or more states is refused with the exact count, and 2^64 - 1 is a
// state only of the lattices wide enough for it.
TEST(ReduceStatesModel, ChainsAtTheEdgeOf64BitIndices) {
  // This is 2^64 - 1, with all 64 low bits set: both the largest 64-bit index and the state tried
  // on each model that can be created.
  const std::string top = "18446744073709551615";
  const std::string refusal_tail =
      " states cannot be indexed: states are numbered by unsigned 64-bit integers, at most "
      "18446744073709551615 of them; a particle sector or symmetries make the space smaller";
  struct Case {
    std::string basis;
    std::size_t dimension;  // 0: refused with `count` states
    // Kept as text because the refused counts start at 2^64 and do not fit the integer type of the
    // dimension.
    std::string count;
    bool top_is_state;
  };
  // The number of states and the largest state number are separate limits. 65 sites with 64 up
  // have only 65 states, one of them 2^64 - 1 with the top site down, while 63 sites have 2^63
  // states that all lie below it. With spin_twice 65535 a site has 65536 = 2^16 states, so three
  // sites give 2^48 and four reach 2^64.
  const std::vector<Case> cases{
      {R"({"kind":"spin","sites":63})", 9223372036854775808u, "", false},
      {R"({"kind":"spin","sites":64})", 0, "2^64 = 18446744073709551616", false},
      {R"({"kind":"spin","sites":65})", 0, "2^65 = 36893488147419103232", false},
      {R"({"kind":"spin","sites":64,"up":64})", 1, "", true},
      {R"({"kind":"spin","sites":64,"up":63})", 64, "", false},
      {R"({"kind":"spin","sites":65,"up":64})", 65, "", true},
      {R"({"kind":"spin","sites":3,"spin_twice":65535})", 281474976710656u, "", false},
      {R"({"kind":"spin","sites":4,"spin_twice":65535})", 0, "65536^4 = 18446744073709551616", false},
      {R"({"kind":"spin","sites":4,"spin_twice":65535,"up":262140})", 1, "", true},
      {R"({"kind":"boson","sites":64,"states_per_site":2})", 0, "2^64 = 18446744073709551616", false},
      // 2^64 - 1 states, 0 to 2^64 - 2.
      {R"({"kind":"boson","sites":1,"states_per_site":18446744073709551615})", 18446744073709551615u, "", false},
      {R"({"kind":"spinless_fermion","sites":64})", 0, "2^64 = 18446744073709551616", false},
      {R"({"kind":"spinless_fermion","sites":64,"particles":64})", 1, "", true},
      {R"({"kind":"spinful_fermion","sites":32})", 0, "4^32 = 18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basis);
    const std::string request = R"({"operation":"create_model","basis":)" + c.basis + R"(,"terms":[]})";
    if (c.dimension == 0) {
      // The refusal comes from creating the model, so there is no handle to query or release and
      // the loop moves on.
      expect_error([&] { run_command(request); }, ErrorKind::UnsupportedBackend,
                   "unsupported backend: a basis of " + c.count + refusal_tail);
      continue;
    }
    const ModelResult model = run_as<ModelResult>(request);
    EXPECT_EQ(model.dimension, c.dimension);
    const ReductionsResult result = reduce(model.handle, "[\"" + top + "\"]");
    ASSERT_EQ(result.entries.size(), 1u);
    // A state outside the basis is still answered with an entry, marked incompatible, and the
    // representative is checked only for a state inside it.
    EXPECT_EQ(result.entries[0].compatible, c.top_is_state);
    if (c.top_is_state) {
      EXPECT_EQ(result.entries[0].representative, top);
    }
    // Each model is released before the next case, so the registry does not collect them over the
    // loop.
    run_command(R"({"operation":"release_model","handle":")" + model.handle + "\"}");
  }
}

}  // namespace
}  // namespace talvo::capi
