/*
 * Drives the path from a JSON basis request to a built basis: which conflicting fields are refused
 * and in what order, how symmetries are replaced or stripped, and how large the result is. Small
 * requests are built, and their lengths are compared with hand counts or with
 * `closed_form_dimension`. Products too large to hold go through the C entry points instead, where
 * both the error text and the growth of the process's peak memory are checked. The order of checks
 * matters throughout, because many requests break several rules and the message tells which check
 * ran first.
 */
#include "capi/basis_from_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capi/basis_commands.hpp"
#include "cost_guards.hpp"
#include "json/record.hpp"
#include "talvo/talvo.h"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;

BasisRequest basis_request(const std::string& text) { return json::read_request<BasisRequest>(text); }

// The shift by one site on a ring of four, in the sector with character 1 (momentum 0).
constexpr const char* kTranslation4 = R"({"destinations":[1,2,3,0],"sector":0})";
// The three-site shift is represented by a rotation through 120 degrees: cos = -0.5 and sin =
// 0.866..., each entry written as a [real, imaginary] pair. Three applications give the identity
// for both the map and the matrix, as a representation requires.
constexpr const char* kMatrix =
    R"({"dimension":2,"selected_row":0,"generators":[{"destinations":[1,2,0],
        "matrix":[[[-0.5,0],[-0.8660254037844386,0]],[[0.8660254037844386,0],[-0.5,0]]]}]})";

// Conflicting fields are refused in a fixed order. `packed` runs the packed
// builder itself; otherwise the request goes where its storage sends it.
TEST(BasisFromRequest, RefusesConflictsInOrder) {
  const std::string translation = kTranslation4;
  const std::string matrix = kMatrix;
  // Several requests are wrong in more than one way, which pins the order. `kMatrix` maps three
  // sites but is used on chains of four, so the mixing conflict must be found before the map
  // length. With 129 sites, `up` against `up_sectors` must come before any storage limit. A
  // spin-one chain of 65 sites needs 2 bits per site, 130 in all, and its momentum is refused
  // before its spin. For 2^63 spinful sites the doubled orbital count would be 2^64, which does
  // not fit in 64 bits, so it is refused before the matrix map is looked at.
  const struct {
    // Selects the entry point: true calls the packed builder directly, false goes through the
    // describe command.
    bool packed;
    std::string request;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {true, R"({"kind":"spin","sites":4,"momentum":0,"symmetries":[)" + translation + "]}",
       ErrorKind::InvalidOptions, "built-in and general spin symmetries cannot be mixed"},
      {true,
       R"({"kind":"spin","sites":4,"momentum":0,"symmetries":[)" + translation + R"(],"matrix_symmetry":)" +
           matrix + "}",
       ErrorKind::InvalidOptions, "built-in and general spin symmetries cannot be mixed"},
      {true,
       R"({"kind":"spinless_fermion","sites":4,"momentum":0,"symmetries":[)" + translation +
           R"(],"matrix_symmetry":)" + matrix + "}",
       ErrorKind::InvalidOptions, "matrix-valued symmetry sectors materialize as projected operator models"},
      {false,
       R"({"kind":"spin","sites":4,"matrix_symmetry":)" + matrix + R"(,"symmetries":[)" + translation + "]}",
       ErrorKind::InvalidOptions,
       "scalar and matrix symmetry generators must be combined into one matrix representation"},
      {false, R"({"kind":"spin","sites":4,"up":1,"up_sectors":[1]})", ErrorKind::InvalidOptions,
       "spin basis accepts either up or up_sectors, not both"},
      {false, R"({"kind":"spin","sites":129,"up":1,"up_sectors":[1]})", ErrorKind::InvalidOptions,
       "spin basis accepts either up or up_sectors, not both"},
      {false, R"({"kind":"spin","sites":65,"spin_twice":2,"up":1})", ErrorKind::UnsupportedBackend,
       "wide runtime storage currently requires spin one-half"},
      {false, R"({"kind":"spin","sites":65,"spin_twice":2,"up":1,"momentum":0})",
       ErrorKind::UnsupportedBackend,
       "built-in one-dimensional momentum/parity blocks above 128 encoded bits are not implemented; use the "
       "general lattice symmetry maps"},
      {false, R"({"kind":"spin","sites":4,"symmetries":[{"destinations":[1,2,0],"sector":0}]})",
       ErrorKind::InvalidOptions, "symmetry map has 3 sites, expected 4"},
      {false, R"({"kind":"spinful_fermion","sites":4,"symmetries":[)" + translation + "]}",
       ErrorKind::InvalidOptions, "symmetry map has 4 sites, expected 8"},
      {false, R"({"kind":"spin","sites":200,"up":1,"symmetries":[)" + translation + "]}",
       ErrorKind::InvalidOptions, "symmetry map has 4 sites, expected 200"},
      {false,
       R"({"kind":"spin","sites":3,"matrix_symmetry":{"dimension":2,"selected_row":2,"generators":[]}})",
       ErrorKind::InvalidSector, "a matrix symmetry representation needs a positive dimension and valid row"},
      {false,
       R"({"kind":"spin","sites":3,"matrix_symmetry":{"dimension":0,"selected_row":0,"generators":[]}})",
       ErrorKind::InvalidSector, "a matrix symmetry representation needs a positive dimension and valid row"},
      {false,
       R"({"kind":"spin","sites":3,"matrix_symmetry":{"dimension":2,"selected_row":0,"generators":[
           {"destinations":[1,2],"matrix":[]}]}})",
       ErrorKind::InvalidOptions, "matrix symmetry map has 2 sites, expected 3"},
      {false,
       R"({"kind":"spin","sites":3,"matrix_symmetry":{"dimension":2,"selected_row":0,"generators":[
           {"destinations":[1,2,0],"matrix":[[[1,0],[0,0],[0,0]],[[0,0],[1,0],[0,0]]]}]}})",
       ErrorKind::InvalidSector, "matrix symmetry generator must have shape 2x2"},
      {false, R"({"kind":"boson","sites":2,"states_per_site":3,"particles":1,"particle_sectors":[1]})",
       ErrorKind::InvalidOptions, "boson basis accepts either particles or particle_sectors, not both"},
      {false, R"({"kind":"spinless_fermion","sites":2,"particles":1,"particle_sectors":[1]})",
       ErrorKind::InvalidOptions, "spinless basis accepts either particles or particle_sectors, not both"},
      {false, R"({"kind":"spinful_fermion","sites":2,"particles_down":1,"particle_sectors":[[1,1]]})",
       ErrorKind::InvalidOptions, "spinful basis accepts fixed particles or particle_sectors, not both"},
      {false, R"({"kind":"spinful_fermion","sites":9223372036854775808,"matrix_symmetry":)" + matrix + "}",
       ErrorKind::UnsupportedBackend, "spinful orbital count is too large"},
      {false, R"({"kind":"user","handle":"user:5"})", ErrorKind::InvalidOptions,
       R"(user-basis handle "user:5" is not registered)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const BasisRequest request = basis_request(c.request);
    try {
      if (c.packed) {
        build_basis_with_reducer(request);
      } else {
        describe_basis(command::DescribeBasis{request});
      }
      // Reached only when neither call threw, so a request that is wrongly accepted fails here
      // instead of passing silently.
      ADD_FAILURE() << "accepted";
    } catch (const TalvoError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // `text()` is the message without the prefix for its kind, such as "invalid options: ",
      // which is why the table leaves it out and checks the kind separately.
      EXPECT_EQ(e.text(), c.message);
    }
  }
}

TEST(BasisFromRequest, OuterReducerReplacesTheRequestsSymmetries) {
  const std::string translation = kTranslation4;
  const BasisRequest plain = basis_request(R"({"kind":"spin","sites":4,"up":2})");
  const BasisRequest reduced =
      basis_request(R"({"kind":"spin","sites":4,"up":2,"symmetries":[)" + translation + "]}");
  // Site i goes to site 3 - i on four sites with two local states each, and sector 0 keeps the
  // reflection-even combinations.
  const PackedSymmetryReducer reflection =
      runtime_symmetry_sector(4, 2, false, {SymmetryRequest{{3, 2, 1, 0}, std::nullopt, 0}});
  // Without symmetries the outer reducer is ignored.
  EXPECT_EQ(build_basis_with_reducer(plain, reflection).len(), 6u);
  // Momentum 0 of 2 up spins on 4 sites: orbits {0011,0110,1100,1001} and
  // {0101,1010}; reflection-even: {0011,...} {0101,1010} and {0110,...}.
  EXPECT_EQ(build_basis_with_reducer(reduced).len(), 2u);
  const PackedBasis outer = build_basis_with_reducer(reduced, reflection);
  // Reflection alone has the four orbits {0011,1100}, {0101,1010}, {0110} and {1001}. Combining it
  // with the request's translation would have left 2 states, so 4 shows that the translation was
  // replaced.
  EXPECT_EQ(outer.len(), 4u);
  // The basis shares the outer reducer's orbit cache: an orbit traced
  // through one is found by the other.
  const auto& kept = std::get<PackedBasis::GeneralSpin>(outer.value()).reducer();
  EXPECT_EQ(kept.trace(PackedState{3}), reflection.trace(PackedState{3}));
  // The factor list is empty as well, so this message also shows that the outer reducer is refused
  // before the factors are examined.
  expect_error(
      [&] { build_basis_with_reducer(basis_request(R"({"kind":"tensor","factors":[]})"), reflection); },
      ErrorKind::InvalidOptions, "invalid options: tensor bases do not accept an outer symmetry reducer");
}

TEST(BasisFromRequest, WithoutRuntimeSymmetriesKeepsOtherFields) {
  const std::string translation = kTranslation4;
  // Every kind of symmetry is set at once, a combination that the builders refuse. That does no
  // harm here because the request is only parsed and stripped, never built.
  const BasisRequest full =
      basis_request(R"({"kind":"spin","sites":4,"up":2,"momentum":1,"parity":1,"reverse":true,
      "symmetries":[)" +
                    translation + R"(],"matrix_symmetry":)" + kMatrix + "}");
  // With false the symmetry fields go, while the fixed `up` and the state order stay.
  const auto kept = std::get<SpinBasisRequest>(without_runtime_symmetries(full, false));
  EXPECT_EQ(kept.up, std::optional<std::size_t>(2));
  EXPECT_FALSE(kept.momentum || kept.parity || kept.matrix_symmetry);
  EXPECT_TRUE(kept.symmetries.empty());
  EXPECT_TRUE(kept.reverse);
  // With true the magnetisation sector is dropped too, which leaves a request for the whole chain.
  const auto dropped = std::get<SpinBasisRequest>(without_runtime_symmetries(full, true));
  // This tests for presence, not value: an `up` of 0 left in place would fail as well.
  EXPECT_FALSE(dropped.up || dropped.up_sectors);
}

}  // namespace
}  // namespace talvo::capi

namespace talvo::capi {
namespace {

TEST(BasisFromRequest, CompositeDimensionsMultiply) {
  const std::string chain = R"({"kind":"spin","sites":3,"up":1})";
  const std::string fermions = R"({"kind":"spinless_fermion","sites":4,"particles":2})";
  // One up spin on three sites gives 3 states and two fermions on four sites give 6, so the
  // product has 18.
  EXPECT_EQ(build_basis_with_reducer(
                basis_request(R"({"kind":"tensor","factors":[)" + chain + "," + fermions + "]}"))
                .len(),
            3u * 6u);
  // A cutoff of 4 allows photon numbers 0 to 4, which is 5 levels and not 4, so the dimension is 3
  // * 5 = 15.
  EXPECT_EQ(
      build_basis_with_reducer(basis_request(R"({"kind":"photon","photon_cutoff":4,"matter":)" + chain + "}"))
          .len(),
      3u * 5u);
  // A factor keeps its own symmetries and order: the reversed momentum-0
  // orbit of one up spin in three is one state.
  const BasisRequest reduced = basis_request(
      R"({"kind":"tensor","factors":[{"kind":"spin","sites":3,"up":1,"reverse":true,
          "symmetries":[{"destinations":[1,2,0],"sector":0}]},)" +
      fermions + "]}");
  EXPECT_EQ(build_basis_with_reducer(reduced).len(), 6u);
}

// The closed-form dimension of a request is the length of the basis its
// builder enumerates; momentum and parity sectors and fermion chains are
// counted by their characters, chains under general symmetries (and what
// holds them) have none.
TEST(BasisFromRequest, ClosedFormDimensionsMatchTheBuiltBases) {
  const std::string spin = R"({"kind":"spin","sites":5,"spin_twice":2,"up":4})";
  // Sites hold 0 to 2 bosons. Two bosons on four sites can be placed in 6 + 4 = 10 ways and three
  // in 4 + 12 = 16 ways, so the two sectors together have 26 states.
  const std::string boson = R"({"kind":"boson","sites":4,"states_per_site":3,"particle_sectors":[2,3]})";
  // One or three up spins on six sites give 6 + 20 = 26 states.
  const std::string half = R"({"kind":"spin","sites":6,"up_sectors":[1,3]})";
  const std::string full = R"({"kind":"boson","sites":3,"states_per_site":4})";
  const std::string momentum = R"({"kind":"spin","sites":4,"up":2,"momentum":0})";
  // This is the same two-state sector as `momentum`, written as a general symmetry map. The form
  // of the request, not the sector itself, decides whether there is a closed form.
  const std::string reduced = R"({"kind":"spin","sites":4,"up":2,"symmetries":[{"destinations":[1,2,3,0],"sector":0}]})";
  // A composite has a closed form only if its parts do: one `reduced` factor is enough to lose it.
  // So is a fixed excitation total, which ties the photon number to the matter state and breaks
  // the plain product. A request that breaks a rule, such as three bosons on two sites that hold
  // at most one each, also gives no value, so that the builder can report its own error.
  const struct {
    std::string request;
    bool closed_form;
  } cases[] = {
      {spin, true},
      {boson, true},
      {half, true},
      {full, true},
      {R"({"kind":"tensor","factors":[)" + spin + "," + boson + "," + half + "]}", true},
      {R"({"kind":"photon","photon_cutoff":3,"matter":)" + half + "}", true},
      {momentum, true},
      {R"({"kind":"spin","sites":6,"up":3,"momentum":0,"parity":1})", true},
      {R"({"kind":"spinless_fermion","sites":4,"particles":2})", true},
      {R"({"kind":"tensor","factors":[)" + momentum + R"(,{"kind":"spinless_fermion","sites":5,"particles":2}]})",
       true},
      {reduced, false},
      {R"({"kind":"tensor","factors":[)" + spin + "," + reduced + "]}", false},
      {R"({"kind":"photon","photon_cutoff":3,"total_excitations":2,"matter":)" + spin + "}", false},
      // Requests their builders refuse: left to them.
      {R"({"kind":"boson","sites":2,"states_per_site":2,"particles":3})", false},
      {R"({"kind":"tensor","factors":[)" + spin + "]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const BasisRequest request = basis_request(c.request);
    const std::optional<std::uint64_t> dimension = closed_form_dimension(request);
    // ASSERT leaves the whole test at the first mismatch, so later requests are not tried.
    ASSERT_EQ(dimension.has_value(), c.closed_form);
    if (dimension) {
      EXPECT_EQ(*dimension, build_basis_with_reducer(request).len());
    }
  }
}

// What a refusal may raise the peak resident size by, in KiB; the spin
// factor alone holds 80 MB.
constexpr std::uint64_t kRefusalGrowthKib = 16 << 10;

// Tensor and photon products too large for any operator are refused by the
// one-shot solve and the model commands from their factors' dimensions,
// before a factor is built: the refusal holds nothing of a factor's size.
TEST(BasisFromRequest, HugeCompositeModelsAreRefusedBeforeAnyFactorIsBuilt) {
  // 6^9 spin states (one factor of 10 million) times 4^8 boson states, or
  // times 65536 photon states; with a magnetisation sector the spin factor
  // would be enumerated first.
  const std::string spin = R"({"kind":"spin","sites":9,"spin_twice":5})";
  const std::string sector = R"({"kind":"spin","sites":9,"spin_twice":5,"up":22})";
  const std::string boson = R"({"kind":"boson","sites":8,"states_per_site":4})";
  // One term across the factors: z on the spin factor, n on the others.
  const auto terms_over = [](int factors) {
    // Both lists stay open here and are closed in the return statement. For three factors they
    // become `["z","number","number"]` and `[1,2]`, where each split is the position at which the
    // operators pass to the next factor. The coupling then names site 0 once per factor.
    std::string local = R"(["z")", splits = "[";
    for (int f = 1; f < factors; ++f) {
      local += R"(,"number")";
      splits += (f > 1 ? "," : "") + std::to_string(f);
    }
    return R"("terms":[{"product":{"local":)" + local + R"(],"splits":)" + splits +
           R"(]},"couplings":[{"coefficient":[1,0],"sites":[)" + std::string(factors == 3 ? "0,0,0" : "0,0") +
           "]}]}]";
  };
  const std::string solver = R"("solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})";
  // The full tensor and photon bases have the same size, 10077696 * 65536 = 660451885056, since a
  // cutoff of 65535 gives 65536 photon levels. For the `up` sector only the end of the message is
  // compared. The message is looked up as a substring of the answer.
  const struct {
    std::string basis;
    int factors;
    std::string message;
  } cases[] = {
      {R"({"kind":"tensor","factors":[)" + spin + "," + boson + "]}", 2,
       "dimension mismatch: operator of shape (660451885056, 660451885056) is too large to hold"},
      {R"({"kind":"tensor","factors":[)" + sector + "," + boson + "," + boson + "]}", 3, "too large to hold"},
      {R"({"kind":"photon","photon_cutoff":65535,"matter":)" + spin + "}", 2,
       "unsupported backend: a basis of 660451885056 states is too large to hold"},
      {R"({"kind":"photon","photon_cutoff":65535,"matter":)" + sector + "}", 2, "too large to hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basis);
    // The same model is sent both ways: without an operation as a one-shot solve, and with one as
    // a command that would register the model.
    for (const std::string& request :
         {R"({"basis":)" + c.basis + "," + terms_over(c.factors) + "," + solver + "}",
          R"({"operation":"create_model","basis":)" + c.basis + "," + terms_over(c.factors) + "}"}) {
      std::string text;
      const std::uint64_t grown = talvo::testing::peak_growth_kib([&] {
        // The leading `operation` key picks the entry point, so it must stay the first key of the
        // command request.
        char* answer = request.starts_with(R"({"operation")") ? talvo_command_json(request.c_str())
                                                              : talvo_run_json(request.c_str());
        text = answer;
        talvo_string_free(answer);
      });
      EXPECT_TRUE(text.starts_with(R"({"status":"error","error":")")) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      // A sanitizer adds memory of its own to the process, so the growth bound is checked only in
      // plain builds.
      if (!talvo::testing::kSanitized) {
        EXPECT_LT(grown, kRefusalGrowthKib);
      }
    }
  }

  // The 6^9 x 2^8 product of 2.6e9 states: what it needs depends on the
  // machine, so a child limited to 8 GB of address space asks for it.
  if (talvo::testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under the sanitizer";
  const std::string request = R"({"basis":{"kind":"tensor","factors":[)" + spin +
                              R"(,{"kind":"boson","sites":8,"states_per_site":2}]},)" + terms_over(2) + "," + solver + "}";
  // 10077696 * 256 = 2579890176 states would take about 20.6 GB at 8 bytes each, well over the 8
  // GiB limit, so the refusal no longer depends on how much memory the machine has. The limit
  // applies to the child and leaves the test process as it was.
  const talvo::testing::ChildEnd end = talvo::testing::run_in_child(
      [&] {
        std::string text;
        const std::uint64_t grown = talvo::testing::peak_growth_kib([&] {
          char* answer = talvo_run_json(request.c_str());
          text = answer;
          talvo_string_free(answer);
        });
        EXPECT_NE(text.find("operator of shape (2579890176, 2579890176) is too large to hold"),
                  std::string::npos)
            << text;
        EXPECT_LT(grown, kRefusalGrowthKib);
      },
      std::uint64_t{8} << 30);
  // The parent learns the outcome from the exit code, and `how` describes the way the child ended.
  EXPECT_EQ(end.code, 0) << end.how;
}

}  // namespace
}  // namespace talvo::capi
