/*
 * Tests the registration of bases defined by C callbacks. A JSON request is read, a 32-bit or
 * 64-bit builder takes it together with the function pointers, and the returned handle leads
 * through the registry to the stored bases. The callbacks record their calls in globals, so a test
 * clears what it is going to read before it registers. States and energies are then compared with
 * built-in spin bases or listed values, and faulty requests must leave nothing behind.
 */
#include "capi/user_basis_registration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "basis/chain_test_support.hpp"
#include "basis/spin_basis.hpp"
#include "capi/host_spin_letters.hpp"
#include "capi/registry.hpp"
#include "capi/user_basis_value.hpp"
#include "json/record.hpp"

namespace talvo::capi {
namespace {

using testing::expect_error;

// The type of Io::state sets the word width of the argument pointer, so one template serves as
// both the 32-bit and the 64-bit operator callback.
template <typename Io>
std::int32_t spin_letters(Io* io, char symbol, std::int32_t site, std::int32_t, const decltype(Io::state)*) {
  return testing::host_spin_letter(io, symbol, site);
}

// What the walk callbacks saw, in call order.
std::vector<std::uint64_t> seen_states;
// Entry i belongs to entry i of seen_states, as the callbacks push to both.
std::vector<std::uint64_t> seen_sites;

// The next state with the same number of set bits (arguments unused).
std::uint32_t next_same_weight(std::uint32_t v, std::uint32_t, std::uint64_t sites, const std::uint32_t*) {
  seen_states.push_back(v);
  seen_sites.push_back(sites);
  // Fills the bits below the lowest set one; the next line carries over the lowest run of ones and
  // puts the rest of that run back at the bottom. For v = 3: t = 3, t + 1 = 4, (4 - 1) >> 1 = 1,
  // giving 5. v must not be 0, as __builtin_ctz(0) is undefined.
  const std::uint32_t t = v | (v - 1);
  return (t + 1) | (((~t & (t + 1)) - 1) >> (__builtin_ctz(v) + 1));
}

// Keeps states whose weight is arguments[0].
std::int64_t weight_is(std::uint64_t state, std::uint64_t sites, const std::uint64_t* arguments) {
  seen_states.push_back(state);
  seen_sites.push_back(sites);
  // Returns 1 to keep the state and 0 to drop it. A request that uses this has to give one
  // pre-check argument.
  return __builtin_popcountll(state) == static_cast<int>(arguments[0]);
}

// Translation by one site of an arguments[0]-site ring.
std::uint32_t translate(std::uint32_t state, std::int32_t, std::int8_t*, const std::uint32_t* arguments) {
  // The top bit wraps round to bit 0: with n = 8, 0x0F becomes 0x1E and 0xF0 becomes 0xE1. n has
  // to lie between 1 and 31, or a shift is undefined.
  const std::uint32_t n = arguments[0];
  const std::uint32_t mask = (std::uint32_t{1} << n) - 1;
  return ((state << 1) | (state >> (n - 1))) & mask;
}

// Going through JSON text lets a test leave a field out and see what its absence leads to.
template <class Request>
Request read(const std::string& text) {
  return json::read_request<Request>(text, "");
}

std::shared_ptr<const RegisteredUserBasis> registered(const UserBasisResult& result) {
  return user_basis_registry().lookup(result.handle);
}

TEST(UserBasisRegistrationTest, ReverseAbsentGivesTheReversedOrder) {
  // Four ups on eight sites walked from the smallest such state: 70 states in
  // ascending order. The primary basis runs backwards unless the request
  // says otherwise; the template keeps the accepted order either way.
  const std::string base =
      R"({"sites":8,"states_per_site":2,"allowed_ops":"z+-","state_segments":[{"start":15,"count":70}])";
  // The base text lacks its closing brace; each tail supplies it, with or without the reverse
  // field.
  for (const char* tail : {"}", R"(,"reverse":false})", R"(,"reverse":true})"}) {
    SCOPED_TRACE(tail);
    seen_states.clear();
    const auto result = build_user_basis_32(read<UserBasis32RegistrationRequest>(base + tail),
                                            spin_letters<talvo_user_operator_result_32>, next_same_weight,
                                            nullptr, nullptr, 0);
    EXPECT_EQ(result.handle.rfind("user:", 0), 0u);
    EXPECT_EQ(result.dimension, 70u);
    EXPECT_EQ(seen_states.size(), 69u);  // one call per state after the first
    const auto value = registered(result);
    const bool reversed = std::string(tail) != R"(,"reverse":false})";
    EXPECT_EQ(value->reverse, reversed);
    ASSERT_EQ(value->full_dimension, std::optional<std::uint64_t>(256));
    const PackedBasis chain(SpinBasisBuilder(8, 1).up(4).build());
    ASSERT_EQ(value->template_basis.len(), 70u);
    for (std::uint64_t i = 0; i < 70; ++i) {
      EXPECT_EQ(value->template_basis.state(i), chain.state(i));
      // Reversal sends i to 69 - i, so the first accepted state, 15, comes last in the primary and
      // constrained bases.
      const std::uint64_t j = reversed ? 69 - i : i;
      EXPECT_EQ(value->primary.state(j), chain.state(i));
      EXPECT_EQ(value->constrained.state(j), chain.state(i));
    }
  }
}

TEST(UserBasisRegistrationTest, SegmentsWalkExactlyTheirCounts) {
  // count 1 calls nothing, count 0 adds nothing; the walker sees N.
  seen_states.clear();
  seen_sites.clear();
  // Start 3 with count 3 yields 3, 5, 6 and calls the walker with 3 and 5 only. State 9, with
  // count 0, must not appear at all.
  const auto result =
      build_user_basis_32(read<UserBasis32RegistrationRequest>(
                              R"({"sites":5,"states_per_site":2,"allowed_ops":"+-+z","reverse":false,
              "state_segments":[{"start":1,"count":1},{"start":9,"count":0},{"start":3,"count":3}]})"),
                          spin_letters<talvo_user_operator_result_32>, next_same_weight, nullptr, nullptr, 0);
  EXPECT_EQ(seen_states, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(seen_sites, (std::vector<std::uint64_t>{5, 5}));
  const auto value = registered(result);
  EXPECT_EQ(value->template_basis.states(), (std::vector<PackedState>{1, 3, 5, 6}));
  // Each distinct letter is bound once, in code-point order.
  std::vector<char32_t> letters;
  for (const auto& [letter, op] : value->template_basis.operators()) letters.push_back(letter);
  EXPECT_EQ(letters, (std::vector<char32_t>{U'+', U'-', U'z'}));
}

TEST(UserBasisRegistrationTest, WholeSpaceIsFilteredInOrder) {
  // 64-bit convention without states: every product state, pre-checked in
  // ascending order; sites 0 is the one state 0.
  seen_states.clear();
  seen_sites.clear();
  // Neither segments nor explicit states are given, so the walker may be null, and all 2^4 = 16
  // states go through weight_is. Weight 1 leaves 1, 2, 4 and 8.
  const auto result = build_user_basis_64(
      read<UserBasis64RegistrationRequest>(
          R"({"sites":4,"states_per_site":2,"allowed_ops":"z","pre_check_arguments":[1]})"),
      spin_letters<talvo_user_operator_result_64>, nullptr, weight_is, nullptr, 0);
  ASSERT_EQ(seen_states.size(), 16u);
  for (std::uint64_t s = 0; s < 16; ++s) EXPECT_EQ(seen_states[s], s);
  EXPECT_EQ(seen_sites, std::vector<std::uint64_t>(16, 4));
  EXPECT_EQ(result.dimension, 4u);
  EXPECT_EQ(registered(result)->template_basis.states(), (std::vector<PackedState>{1, 2, 4, 8}));

  // The empty product 3^0 = 1 still has one state, and without a pre-check it is kept.
  const auto empty = build_user_basis_64(
      read<UserBasis64RegistrationRequest>(R"({"sites":0,"states_per_site":3,"allowed_ops":"z"})"),
      spin_letters<talvo_user_operator_result_64>, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(empty.dimension, 1u);
  EXPECT_EQ(registered(empty)->full_dimension, std::optional<std::uint64_t>(1));
  EXPECT_EQ(registered(empty)->primary.state(0), PackedState{0});

  // Beyond 64 bits the space has no count, and listed states still register.
  const auto wide = build_user_basis_64(
      read<UserBasis64RegistrationRequest>(
          R"({"sites":64,"states_per_site":2,"allowed_ops":"z","explicit_states":[18446744073709551615,0]})"),
      spin_letters<talvo_user_operator_result_64>, nullptr, nullptr, nullptr, 0);
  // 2^64 is one more than the largest 64-bit number. The Full view needs that count, so it fails
  // below while the listed states stay usable.
  EXPECT_EQ(registered(wide)->full_dimension, std::nullopt);
  // The request lists the largest state first. Sorting upwards before the reversal would have put
  // that one here, so it is the given order that gets reversed.
  EXPECT_EQ(registered(wide)->primary.state(0), PackedState{0});  // reversed
  expect_error([&] { registered(wide)->basis(UserBasisViewRequest::Full); }, ErrorKind::UnsupportedBackend,
               "unsupported backend: the callback state width can represent this basis, but its full Hilbert "
               "space does not fit the runtime index type");
  // The full view of a filtered basis holds every product state again.
  EXPECT_EQ(registered(result)->basis(UserBasisViewRequest::Full).len(), 16u);
}

TEST(UserBasisRegistrationTest, TranslationSectorMatchesTheMomentumBasis) {
  const talvo_user_symmetry_callback_32 symmetries[] = {translate};
  for (const bool reverse : {false, true}) {
    const auto result = build_user_basis_32(
        read<UserBasis32RegistrationRequest>(
            std::string(R"({"sites":8,"states_per_site":2,"allowed_ops":"+-z",
                 "state_segments":[{"start":15,"count":70}],
                 "symmetries":[{"period":8,"sector":0,"arguments":[8]}],"reverse":)") +
            (reverse ? "true}" : "false}")),
        spin_letters<talvo_user_operator_result_32>, next_same_weight, nullptr, symmetries, 1);
    // The 70 states form 8 orbits of length 8, one of 4 and one of 2 (64 + 4 + 2), and each gives
    // one momentum-0 state.
    EXPECT_EQ(result.dimension, 10u);
    const auto value = registered(result);
    EXPECT_EQ(value->constrained.len(), 70u);
    // Representatives: the smallest orbit state, or the largest with reverse,
    // whose order then runs from the largest representative down.
    const PackedBasis momentum(SpinBasisBuilder(8, 1).up(4).momentum(0).build());
    ASSERT_EQ(momentum.len(), 10u);
    const PackedState first = value->primary.state(0);
    // Both patterns lie in the orbit of four adjacent ups; 0x0F is its smallest member and 0xF0
    // its largest.
    EXPECT_EQ(first, reverse ? PackedState{0xF0} : PackedState{0x0F});
    // Eigenvalues do not depend on which member represents an orbit, so both settings of reverse
    // must match the built-in momentum basis.
    const auto h = testing::assemble(value->primary, testing::heisenberg_ring_terms(8));
    const auto w = testing::eigenvalues(h, 10);
    const auto expected =
        testing::eigenvalues(testing::assemble(momentum, testing::heisenberg_ring_terms(8)), 10);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-10);
    // The ground state of the ring lies at momentum 0: the unreduced 70
    // states give the same energy.
    const double e0 = -3.651093408937;
    EXPECT_NEAR(w[0], e0, 1e-9);
    const auto all =
        testing::eigenvalues(testing::assemble(value->constrained, testing::heisenberg_ring_terms(8)), 70);
    EXPECT_NEAR(all[0], e0, 1e-9);
  }
}

TEST(UserBasisRegistrationTest, FailedRegistrationsKeepNothing) {
  // The handle counter moves only for a stored basis, so the next success
  // takes the number after the last one.
  const auto before = build_user_basis_64(
      read<UserBasis64RegistrationRequest>(R"({"sites":1,"states_per_site":2,"allowed_ops":"z"})"),
      spin_letters<talvo_user_operator_result_64>, nullptr, nullptr, nullptr, 0);
  // State 1 is listed twice, and the refusal must not use up a handle number.
  expect_error(
      [] {
        build_user_basis_64(
            read<UserBasis64RegistrationRequest>(R"({"sites":2,"states_per_site":2,"allowed_ops":"z",
                "explicit_states":[1,1]})"),
            spin_letters<talvo_user_operator_result_64>, nullptr, nullptr, nullptr, 0);
      },
      ErrorKind::InvalidSector, "invalid Hilbert-space sector: UserBasis states must be unique");
  const auto after = build_user_basis_64(
      read<UserBasis64RegistrationRequest>(R"({"sites":1,"states_per_site":2,"allowed_ops":"z"})"),
      spin_letters<talvo_user_operator_result_64>, nullptr, nullptr, nullptr, 0);
  // The same request gets a new number each time, so equal bases do not share a handle. The step
  // of 1 holds only while nothing else registers a user basis in between.
  EXPECT_EQ(parse_handle(HandleKind::UserBasis, after.handle),
            parse_handle(HandleKind::UserBasis, before.handle) + 1);
}

// Calls of the callbacks below, of any kind.
std::uint64_t callback_calls = 0;
// Keeps every state. Like the other counted callbacks it gives a usable answer, so an unwanted
// call shows up in the counter and not as some other error.
std::int64_t counted_keep(std::uint64_t, std::uint64_t, const std::uint64_t*) {
  ++callback_calls;
  return 1;
}
std::uint64_t counted_next(std::uint64_t state, std::uint64_t, std::uint64_t, const std::uint64_t*) {
  ++callback_calls;
  return state + 1;
}
std::uint64_t counted_identity(std::uint64_t state, std::int32_t, std::int8_t*, const std::uint64_t*) {
  ++callback_calls;
  return state;
}
std::int32_t counted_letters(talvo_user_operator_result_64* io, char symbol, std::int32_t site, std::int32_t,
                             const std::uint64_t*) {
  ++callback_calls;
  return testing::host_spin_letter(io, symbol, site);
}

TEST(UserBasisRegistrationTest, RequestFaultsAreRefusedBeforeAnyCallback) {
  // Three sites of 200 states: a walk of the space pre-checks 8,000,000.
  struct Case {
    // Spliced into a JSON object after states_per_site, so it has no outer braces of its own.
    const char* fields;
    // Passed as the callback count; in one case it differs from the number of symmetry requests,
    // which is the fault under test.
    std::size_t symmetry_callbacks;
    bool operator_callback;
    ErrorKind kind;
    const char* text;
  };
  // Two cases begin with a valid entry: period 2 before period 0, and a segment at 0 before the
  // one at 8000000. They show that the whole list is checked before the first entry is used. The
  // largest state is 7999999, so 8000000 is the first start out of range.
  const Case cases[] = {
      {R"("allowed_ops":"z","symmetries":[{"period":0,"sector":0}])", 1, true, ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: a symmetry-map period must be positive"},
      {R"("allowed_ops":"z","symmetries":[{"period":2,"sector":0},{"period":0,"sector":0}])", 2, true,
       ErrorKind::InvalidSector, "invalid Hilbert-space sector: a symmetry-map period must be positive"},
      {R"("allowed_ops":"")", 0, true, ErrorKind::InvalidOptions,
       "invalid options: allowed_ops must contain at least one operator character"},
      {R"("allowed_ops":"zé")", 0, true, ErrorKind::InvalidOperator,
       "invalid or unregistered operator: the 64-bit user callback ABI requires ASCII operator symbols, got "
       "'\u00e9'"},
      {R"("allowed_ops":"z")", 0, false, ErrorKind::InvalidOptions,
       "invalid options: user operator callback is null"},
      {R"("allowed_ops":"z","symmetries":[{"period":2,"sector":0}])", 0, true, ErrorKind::InvalidOptions,
       "invalid options: received 0 user symmetry callbacks for 1 symmetry requests"},
      {R"("allowed_ops":"z","state_segments":[{"start":0,"count":3},{"start":8000000,"count":1}])", 0, true,
       ErrorKind::InvalidSector,
       "invalid Hilbert-space sector: the segment start 8000000 lies outside the local product space of "
       "8000000 states"},
  };
  const talvo_user_symmetry_callback_64 symmetries[] = {counted_identity, counted_identity};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    callback_calls = 0;
    // Read outside expect_error because these texts must parse: the faults are for the
    // registration to find, not for the JSON reader.
    const auto request = read<UserBasis64RegistrationRequest>(
        std::string(R"({"sites":3,"states_per_site":200,)") + c.fields + "}");
    expect_error(
        [&] {
          build_user_basis_64(request, c.operator_callback ? counted_letters : nullptr, counted_next,
                              counted_keep, symmetries, c.symmetry_callbacks);
        },
        c.kind, c.text);
    EXPECT_EQ(callback_calls, 0u);
  }
}

}  // namespace
}  // namespace talvo::capi
