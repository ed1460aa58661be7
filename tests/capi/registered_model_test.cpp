/*
 * Checks the path from request to matrix: JSON text becomes a basis request, hand-made term
 * requests become typed operators and terms, and both are combined into a registered model. The
 * tests then look at which storage variant was chosen, its dimension and local subspace, and the
 * operators obtained from it. Refused input is checked by error kind and exact message, so
 * rewording a message means changing these tests too.
 */
#include "capi/registered_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi/basis_from_request.hpp"
#include "json/record.hpp"
#include "test_support.hpp"

namespace talvo::capi {
namespace {

using talvo::testing::expect_error;

BasisRequest basis_request(const std::string& text) { return json::read_request<BasisRequest>(text); }

// Builds one product with a single coupling of strength 1. Names and sites pair up by position:
// {"raising", "lowering"} on {0, 1} raises site 0 and lowers site 1.
TermRequest term(std::vector<std::string> local, std::vector<std::size_t> sites) {
  TermRequest t;
  t.product.local = std::move(local);
  t.couplings.push_back(CouplingRequest{Complex(1.0, 0.0), std::move(sites)});
  return t;
}

TEST(TypedLocalOperator, NamesMapToLetters) {
  // The kind is compared as well as the letter because "raising" and "custom:+" both give '+'. The
  // two UTF-8 bytes C3 A9 must decode to the one letter U+00E9.
  const struct {
    std::string name;
    char32_t letter;
    LocalOperator::Kind kind;
  } cases[] = {
      {"identity", U'I', LocalOperator::Kind::Identity},
      {"number", U'n', LocalOperator::Kind::Number},
      {"z", U'z', LocalOperator::Kind::Z},
      {"raising", U'+', LocalOperator::Kind::Raising},
      {"lowering", U'-', LocalOperator::Kind::Lowering},
      {"x", U'x', LocalOperator::Kind::X},
      {"y", U'y', LocalOperator::Kind::Y},
      {"custom:+", U'+', LocalOperator::Kind::Custom},
      {"custom:\xC3\xA9", U'\u00E9', LocalOperator::Kind::Custom},
  };
  for (const auto& c : cases) {
    const LocalOperator op = typed_local_operator(c.name);
    EXPECT_EQ(op.symbol(), c.letter) << c.name;
    EXPECT_EQ(op.kind(), c.kind) << c.name;
  }
  // Bare letters need the custom prefix, which takes exactly one letter. Names are matched
  // exactly, so a capital or a trailing space is refused.
  for (const std::string bad : {"+", "-", "custom:", "custom:ab", "Z", "zz", "raising "}) {
    expect_error([&] { typed_local_operator(bad); }, ErrorKind::InvalidOperator,
                 "invalid or unregistered operator: " + bad +
                     "; a local operator is one of [\"identity\", \"number\", \"z\", \"raising\", "
                     "\"lowering\", \"x\", \"y\", \"custom:<letter>\"]");
  }
}

TEST(TypedTerm, SplitAndSplitsAreExclusive) {
  TermRequest one = term({"raising", "lowering"}, {0, 1});
  one.product.split = 1;
  // A split of 1 puts one boundary after the first local operator, hence the bar in "+|-".
  EXPECT_EQ(typed_term(one).product().splits().size(), 1u);
  EXPECT_EQ(typed_term(one).product().text(), "+|-");

  // The copy still carries split = 1, so filling splits sets both fields.
  TermRequest both = one;
  both.product.splits = {1};
  expect_error([&] { typed_term(both); }, ErrorKind::InvalidOptions,
               "invalid options: operator product must use either split or splits, not both");
  // An unknown name is found before the boundaries are judged.
  both.product.local = {"raising", "+"};
  expect_error([&] { typed_term(both); }, ErrorKind::InvalidOperator, "invalid or unregistered operator: +"
               "; a local operator is one of [\"identity\", \"number\", \"z\", \"raising\", \"lowering\", \"x\", \"y\", \"custom:<letter>\"]");
}

TEST(BasisFromRequest, SpinNormalizationCode) {
  // An explicit normalization wins over the pauli flag: with both given the result is Pauli, while
  // the flag alone gives PauliCartesian.
  const struct {
    std::string fields;
    SpinNormalization expected;
  } cases[] = {
      {"", SpinNormalization::AngularMomentum},
      {R"(,"pauli":true)", SpinNormalization::PauliCartesian},
      {R"(,"pauli":true,"normalization":"pauli")", SpinNormalization::Pauli},
      {R"(,"normalization":"pauli_cartesian")", SpinNormalization::PauliCartesian},
  };
  for (const auto& c : cases) {
    const PackedBasis basis =
        build_basis_with_reducer(basis_request(R"({"kind":"spin","sites":2)" + c.fields + "}"));
    // std::get throws if the basis is held as another alternative, so this also pins the basis
    // type.
    EXPECT_EQ(std::get<SpinBasis1D>(basis.value()).normalization(), c.expected) << c.fields;
  }
}

TEST(RegisteredModel, VariantFollowsTheRequestsStorage) {
  const RegisteredModel wide = build_registered_parameterized_model(
      basis_request(R"({"kind":"spin","sites":200,"up":1})"), {}, {}, {}, {});
  // The index is the position of the alternative inside RegisteredModel, so reordering the
  // alternatives breaks these checks. One up spin can sit on any site, so the dimension equals the
  // number of sites.
  EXPECT_EQ(wide.index(), 1u);
  EXPECT_EQ(wide.dimension(), 200u);
  const RegisteredModel packed = build_registered_parameterized_model(
      basis_request(R"({"kind":"spin","sites":100,"up":1})"), {}, {}, {}, {});
  EXPECT_EQ(packed.index(), 0u);
  EXPECT_EQ(packed.dimension(), 100u);
  expect_error([&] { wide.local_subspace(); }, ErrorKind::InvalidOptions,
               "invalid options: this model uses wide-state storage rather than the packed local subspace");
  expect_error([&] { packed.wide_local_subspace(); }, ErrorKind::InvalidOptions,
               "invalid options: this model uses packed storage rather than the wide local subspace");
}

// Hard-core bosons on a triangle under D3 in its two-dimensional irrep:
// the eight states carry 1 + 1 + (1 + 2) + (1 + 2), so the irrep appears
// twice and its selected row spans two columns.
constexpr const char* kTriangleE =
    R"({"kind":"boson","sites":3,"states_per_site":2,"matrix_symmetry":{"dimension":2,"selected_row":0,
        "generators":[{"destinations":[1,2,0],"matrix":[[[-0.5,0],[-0.8660254037844386,0]],
                                                      [[0.8660254037844386,0],[-0.5,0]]]},
                      {"destinations":[0,2,1],"matrix":[[[1,0],[0,0]],[[0,0],[-1,0]]]}]}})";

TEST(RegisteredModel, MatrixSectorModelHasOneDimensionPerColumn) {
  // The three edges of the triangle, each in both directions, so the operator is Hermitian. Every
  // term raises one site and lowers another, which is why the particle conservation check below
  // can be on.
  std::vector<TermRequest> hopping{
      term({"raising", "lowering"}, {0, 1}), term({"raising", "lowering"}, {1, 2}),
      term({"raising", "lowering"}, {2, 0}), term({"lowering", "raising"}, {0, 1}),
      term({"lowering", "raising"}, {1, 2}), term({"lowering", "raising"}, {2, 0})};
  ModelChecks checks;
  checks.particle_conservation = true;
  const RegisteredModel sector =
      build_registered_parameterized_model(basis_request(kTriangleE), hopping, {}, checks, {});
  ASSERT_EQ(sector.index(), 3u);
  // The model's dimension counts projector columns, here 2, while the local basis keeps all 2 x 2
  // x 2 = 8 occupation states. The projector links the two.
  EXPECT_EQ(sector.dimension(), 2u);
  const auto local = sector.local_subspace();
  EXPECT_EQ(local.basis().len(), 8u);
  ASSERT_NE(local.projector, nullptr);
  // Hopping on the triangle is -1 on both irrep rows of one particle and
  // of one hole: the compressed operator is -1 on each column.
  const Operator h = sector.materialize({});
  // With one particle, hopping sends each amplitude to the sum of the other two. Amplitudes in
  // this irrep add up to zero, so x becomes 0 - x = -x, which gives the -1. The hole works the
  // same way.
  const auto d = h.diagonal();
  ASSERT_EQ(d.size(), 2u);
  // The generators hold rounded decimals, so the values are compared within a tolerance.
  for (const Complex v : d) EXPECT_NEAR(std::abs(v - Complex(-1.0, 0.0)), 0.0, 1e-12);
  // The same terms through the sector's temporary operator agree.
  const Operator t = sector.temporary_operator(typed_terms(hopping), checks, MatrixFormat::Dense);
  const auto td = t.diagonal();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(std::abs(td[i] - d[i]), 0.0, 1e-12);
}

// One flipped spin on a ring of 129 sites (wide states): translations make
// a single orbit, so every momentum sector holds one state.
std::string wide_ring_request(const std::string& symmetry_field) {
  // Site i moves to i + 1 and the last one wraps, giving 1,2,...,128,0.
  std::string destinations;
  for (int i = 0; i < 129; ++i) {
    if (i) destinations += ',';
    destinations += std::to_string((i + 1) % 129);
  }
  // The text ends with an open quote: the field name is added next, and the piece after it closes
  // the quote.
  std::string request = R"({"kind":"spin","sites":129,"up":1,")";
  request += symmetry_field;
  // Any name other than "symmetries" gets the matrix layout. The closing piece below tests the
  // same condition, and the two must agree or the brackets do not match.
  request += symmetry_field == "symmetries"
                 ? R"(":[{"destinations":[)"
                 : R"(":{"dimension":1,"selected_row":0,"generators":[{"destinations":[)";
  request += destinations;
  request += symmetry_field == "symmetries" ? R"(],"sector":5}]})" : R"(],"matrix":[[[1,0]]]}]}})";
  return request;
}

TEST(RegisteredModel, WideRingsReduceToOneStatePerSector) {
  // Here the symmetry reduces the basis itself, so its length is already 1.
  const WidePackedBasis reduced = build_wide_basis(basis_request(wide_ring_request("symmetries")));
  EXPECT_EQ(reduced.len(), 1u);
  const RegisteredModel sector = build_registered_parameterized_model(
      basis_request(wide_ring_request("matrix_symmetry")), {}, {}, {}, {});
  ASSERT_EQ(sector.index(), 4u);
  EXPECT_EQ(sector.dimension(), 1u);
  const auto local = sector.wide_local_subspace();
  // The matrix form leaves the local basis at all 129 positions of the flipped spin and reaches
  // dimension 1 through the projector.
  EXPECT_EQ(local.basis().len(), 129u);
  ASSERT_NE(local.projector, nullptr);
}

TEST(RegisteredModel, OperatorModelHasNoLocalAlgebra) {
  // Built straight from a matrix, the model takes its dimension from the 3 x 3 size, though only
  // one entry is set. With no basis behind it, requests for local actions are refused.
  const RegisteredModel model(PackedOperatorModel::make(
      Operator::from_triplets(3, 3, {{0, 0, Complex(1.0, 0.0)}}, MatrixFormat::Csc)));
  EXPECT_EQ(model.dimension(), 3u);
  expect_error([&] { model.local_subspace(); }, ErrorKind::InvalidOptions,
               "invalid options: basis-independent operator models do not define local cross-basis actions");
  expect_error([&] { model.temporary_operator({}, {}, MatrixFormat::Csc); }, ErrorKind::InvalidOptions,
               "invalid options: this operator model does not own a physical local algebra");
}

}  // namespace
}  // namespace talvo::capi

namespace talvo::capi {
namespace {

TEST(CommandOperator, ResolvesParametersByVariant) {
  std::vector<QuantumComponent> components;
  components.push_back(QuantumComponent{
      "a", Operator::from_triplets(2, 2, {{0, 0, Complex(1.0, 0.0)}}, MatrixFormat::Csc), {}});
  const RegisteredModel model(PackedOperatorModel::with_components(
      Operator::from_triplets(2, 2, {{1, 0, Complex(1.0, 0.0)}, {0, 1, Complex(1.0, 0.0)}},
                              MatrixFormat::Csc),
      std::move(components)));
  // The result is the fixed part plus 2 times component "a": the off-diagonal ones stay and entry
  // (0, 0) becomes 2.
  const OperatorResult result = command_operator(model, {{"a", Complex(2.0, 0.0)}}, StorageFormat::Csc);
  EXPECT_EQ(result.format, StorageFormat::Csc);
  // Order counts in this comparison: entries are expected by row and then column, even though the
  // format is Csc and the triplets were given with (1, 0) first.
  EXPECT_EQ(result.entries,
            (std::vector<MatrixEntry>{
                {0, 0, Complex(2.0, 0.0)}, {0, 1, Complex(1.0, 0.0)}, {1, 0, Complex(1.0, 0.0)}}));
  // A component without a value is an error; it is not taken as zero.
  expect_error([&] { command_operator(model, {}, StorageFormat::Csc); }, ErrorKind::InvalidOptions,
               R"(invalid options: missing required operator parameter "a")");

  const RegisteredModel terms = build_registered_parameterized_model(
      basis_request(R"({"kind":"spin","sites":2,"up":1})"),
      {term({"raising", "lowering"}, {0, 1}), term({"lowering", "raising"}, {0, 1})}, {}, {}, {});
  // One up spin on two sites gives two states, and each term carries one into the other. Dense
  // output still lists just the 2 nonzero entries of the 4.
  EXPECT_EQ(command_operator(terms, {}, StorageFormat::Dense).entries.size(), 2u);
  expect_error(
      [&] {
        command_operator(terms, {{"b", Complex(1.0, 0.0)}}, StorageFormat::Csc);
      },
      ErrorKind::InvalidOptions,
      R"(invalid options: unknown operator parameter "b")"
      "; the model has no components, so it takes no parameters: drop them");
}

}  // namespace
}  // namespace talvo::capi
