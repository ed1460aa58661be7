/*
 * Feeds JSON texts to the request records and compares either the record that comes out or the
 * exact error text, so a changed default, element order, wording or column fails a test. Records
 * are read in two ways. Read directly, a record is checked while the text is walked, and its
 * errors carry a line and column. Wrapped in the local Command, its fields are collected first, so
 * errors lose their position and a selector may be a number. Several tests send like input down
 * both paths to pin the difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capi/analysis_requests.hpp"
#include "capi/basis_request.hpp"
#include "capi/export_requests.hpp"
#include "capi/operator_expression_request.hpp"
#include "capi/solver_request.hpp"
#include "capi/term_requests.hpp"
#include "json/error_cases.hpp"

namespace talvo::capi {
namespace {

using json::read_request;

using json::testing::ErrorCase;
using json::testing::expect_errors;
using json::testing::read_error;

// A record that holds a basis and an expression inside a collected value,
// as every command does.
struct Holder {
  // The tests fill one or two of these members at a time, so each must tolerate being absent: the
  // optionals stay empty and the vectors have no elements.
  std::optional<BasisRequest> basis;
  std::optional<OperatorExpressionRequest> expression;
  std::vector<OperatorComponentRequest> components;
  std::vector<NoncommutingGroupRequest> groups;
  std::optional<CouplingRequest> coupling;
  static constexpr auto json_fields() {
    using namespace json;
    // The first argument is the name for error texts, and each field call binds a member to its
    // JSON key. A key left out of this list would not be read into its member.
    return record<Holder>(
        "CommandRequest::Holder", field<&Holder::basis>("basis", Optional),
        field<&Holder::expression>("expression", Optional), field<&Holder::components>("components", Default),
        field<&Holder::groups>("groups", Default), field<&Holder::coupling>("coupling", Optional));
  }
};
// Deriving from std::variant gives the tagged enumeration a type of its own, which can carry
// json_fields. The inherited constructors let a Holder be turned straight into a Command.
struct Command : std::variant<Holder> {
  using variant::variant;
  static constexpr auto json_fields() {
    // The key "operation" selects the alternative, and "hold" is the only name, matching the only
    // member of the variant. The two helpers below write exactly this pair.
    return json::tagged_enum<Command>("CommandRequest", "operation", "hold");
  }
};

// The argument is the inside of an object without its braces, and must not be empty because a
// comma is put before it. Passing "groups":[[0,1]] gives {"operation":"hold","groups":[[0,1]]}.
Holder read_held(const std::string& fields) {
  return std::get<Holder>(read_request<Command>(R"({"operation":"hold",)" + fields + "}"));
}
// Wraps its argument just as read_held does, but returns the error text, so an input can be moved
// between the two helpers unchanged.
std::string held_error(const std::string& fields) {
  return read_error<Command>(R"({"operation":"hold",)" + fields + "}");
}

TEST(RequestRecords, Defaults) {
  const auto spin = std::get<SpinBasisRequest>(read_request<BasisRequest>(R"({"kind":"spin","sites":4})"));
  // Built from the struct's own member initialisers, so the comparison shows that leaving a key
  // out of the JSON gives the same value as default construction in C++.
  SpinBasisRequest expected_spin;
  expected_spin.sites = 4;
  EXPECT_EQ(spin, expected_spin);
  // These checks pin the values themselves. The comparison above would still hold if a member
  // initialiser changed and the reader followed it.
  EXPECT_EQ(spin.spin_twice, 1);
  EXPECT_FALSE(spin.pauli || spin.reverse || spin.normalization || spin.up || spin.matrix_symmetry);

  const auto solver =
      read_request<SolverRequest>(R"({"eigenpairs":4,"target":{"kind":"smallest_algebraic"}})");
  EXPECT_EQ(solver.eigenpairs, 4u);
  // Index 0 is the position of smallest_algebraic in the target variant, so putting another
  // alternative first breaks this line.
  EXPECT_EQ(solver.target.index(), 0u);
  EXPECT_FALSE(solver.krylov_dimension || solver.initial_vector || solver.eigenvectors);
  EXPECT_EQ(solver.tolerance, 1e-10);
  EXPECT_EQ(solver.max_iterations, 1000u);
  EXPECT_EQ(solver.seed, 0u);

  const auto evolution = read_request<EvolutionRequest>(R"({"times":[0.0,0.5,1.0]})");
  // Only the times were given; the 64, 1e-10, 10000 and false that follow are the defaults of the
  // remaining members, in declaration order.
  EXPECT_EQ(evolution, (EvolutionRequest{{0.0, 0.5, 1.0}, 64, 1e-10, 10000, false}));

  const auto registration =
      read_request<UserBasis64RegistrationRequest>(R"({"sites":3,"states_per_site":2,"allowed_ops":"zx"})");
  UserBasis64RegistrationRequest expected_registration;
  expected_registration.sites = 3;
  expected_registration.states_per_site = 2;
  expected_registration.allowed_ops = "zx";
  EXPECT_EQ(registration, expected_registration);
  // User bases default reverse to true, while the spin basis above defaults it to false, so the
  // two cannot share one default.
  EXPECT_TRUE(registration.reverse);
  EXPECT_TRUE(registration.explicit_states.empty() && registration.state_segments.empty() &&
              registration.operator_arguments.empty() && registration.next_state_arguments.empty() &&
              registration.pre_check_arguments.empty() && registration.symmetries.empty());
  // The array form may stop after its three required elements. The seven left out of ten take
  // their defaults, including reverse as the last.
  EXPECT_EQ(read_request<UserBasis32RegistrationRequest>(R"([1,2,"z"])").reverse, true);

  const auto user =
      std::get<UserBasisRequest>(read_request<BasisRequest>(R"({"kind":"user","handle":"user:1"})"));
  EXPECT_EQ(user.view, UserBasisViewRequest::Primary);
  const auto model = std::get<ModelExpressionRequest>(
      read_held(R"("expression":{"kind":"model","handle":"3"})").expression.value());
  EXPECT_EQ(model, (ModelExpressionRequest{"3", {}, OperatorActionRequest::Normal}));
  // A null here equals a missing key, so no hermiticity choice is recorded. An explicit false is a
  // different value, as the array test further down shows.
  const auto checks = read_request<ChecksRequest>(R"({"hermiticity":null})");
  EXPECT_EQ(checks, ChecksRequest{});
  // The shift is written as the integer 2 although the member is a floating-point number, so whole
  // numbers must be accepted where a real is expected.
  const auto solve = read_request<SolveRequest>(
      R"({"basis":{"kind":"spin","sites":2},"terms":[],"solver":{"eigenpairs":1,"target":{"kind":"shift","value":2}}})");
  EXPECT_EQ(solve.format, StorageFormat::Csc);
  EXPECT_EQ(std::get<ShiftTargetRequest>(solve.solver.target).value, 2.0);
  // Follows the request one step further into the solver options: the target's value 2 becomes
  // sigma 2.0, and the defaults for tolerance and iterations arrive unchanged.
  const auto options = eigsh_options(solve.solver);
  EXPECT_EQ(std::get<eigsh_target::Shift>(options.target).sigma, 2.0);
  EXPECT_EQ(options.tolerance, 1e-10);
  EXPECT_EQ(options.max_iterations, 1000u);
}

// Nulls, skipped keys and missing fields as the records declare them.
TEST(RequestRecords, PresenceRules) {
  // The basis is tagged, so its fields are collected before they are read and these texts end
  // without a line and column. Whether null is allowed depends on the field: momentum takes it as
  // absent, while view on a user basis rejects it.
  expect_errors<BasisRequest>({
      {R"({"kind":"boson","sites":2,"other":1})", "missing field `states_per_site`"},
      {R"({"kind":"boson","sites":2,"states_per_site":3,"other":"x","another":[]})", ""},
      // Built-in sectors a kind does not take are refused, not skipped; null is absent.
      {R"({"kind":"boson","sites":2,"states_per_site":3,"momentum":"x","parity":[]})",
       "built-in `momentum` is taken only by `spin` and `spinless_fermion` bases (chains): on this basis kind give the translation as a site map in `symmetries`"},
      {R"({"kind":"boson","sites":2,"states_per_site":3,"momentum":null,"parity":null})", ""},
      {R"({"kind":"user","handle":"user:1","view":null})", "invalid type: null, expected string or map"},
      {R"({"kind":"tensor","factors":[["photon",["spin",1,1,null,null,null,null,false,null,[],null],2,null]]})",
       ""},
      {R"({"kind":"photon","photon_cutoff":1})", "missing field `matter`"},
      {R"({"kind":"spin","sites":2,"matrix_symmetry":[1,0,[[[0,1],null,[[[1,0]]]]]]})", ""},
      {R"({"kind":"spin","sites":2,"matrix_symmetry":[1,0,[[[0,1],null,[[[1]]]]]]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"kind":"spin","sites":2,"symmetries":[{"destinations":[1,0],"local_permutations":null}]})",
       "missing field `sector`"},
  });
  // The column is that of the last character consumed. In the seed row, null fills columns 47 to
  // 50, so 50 is reported. A missing field is reported at the closing brace of the object that
  // lacks it: 26 is the brace of the target, while 49 is the brace of the whole request. That last
  // row also shows that a spare "value" on a target without fields is passed over in the object
  // form.
  expect_errors<SolverRequest>({
      {R"({"eigenpairs":1,"target":["both_ends"],"krylov_dimension":null,"initial_vector":null})", ""},
      {R"({"eigenpairs":1,"target":["both_ends"],"seed":null})",
       "invalid type: null, expected u64 at line 1 column 50"},
      {R"({"eigenpairs":1,"target":["both_ends"],"eigenvectors":null})",
       "invalid type: null, expected a boolean at line 1 column 58"},
      {R"({"eigenpairs":-1})", "invalid value: integer `-1`, expected usize at line 1 column 16"},
      {R"({"target":{"kind":"shift"}})", "missing field `value` at line 1 column 26"},
      {R"({"target":{"kind":"largest_magnitude","value":3}})",
       "missing field `eigenpairs` at line 1 column 49"},
  });
  // An array may not run past its fields. The record has five, so the sixth element is refused at
  // its first character, the brace in column 37, before its content is looked at.
  expect_errors<DriveEvolutionRequest>({
      {R"({"handle":"1","component_names":[],"vectors":[],"initial_time":0})",
       "missing field `evolution` at line 1 column 65"},
      {R"(["1",["a"],[[[1,0]]],0,{"times":[]},{"comment":[]}])", "trailing characters at line 1 column 37"},
  });
  // Keys may come in any order and the unknown "x" is skipped. The nested evolution uses its array
  // form with two of five elements, so the last three members fall back to their defaults.
  const auto drive = read_request<DriveEvolutionRequest>(
      R"({"evolution":[[0.5],1],"initial_time":0,"vectors":[[[1,0]]],"component_names":["a"],"handle":"1","x":{}})");
  EXPECT_EQ(drive.initial_time, 0.0);
  EXPECT_EQ(drive.evolution, (EvolutionRequest{{0.5}, 1, 1e-10, 10000, false}));
  // The elements are the destination-side value 2 and the signed -1; the third member is left out
  // and becomes empty.
  const auto symmetry = read_request<UserSymmetry64Request>("[2,-1]");
  EXPECT_EQ(symmetry, (UserSymmetry64Request{2, -1, {}}));
}

TEST(RequestRecords, ArrayForms) {
  // The tag is followed by ten of the eleven elements, in field order. Only reverse, the last, is
  // missing and takes its default; the next comparison supplies it as true.
  EXPECT_EQ(read_request<BasisRequest>(R"(["spin",4,1,null,null,null,null,false,null,[],null])"),
            read_request<BasisRequest>(R"({"kind":"spin","sites":4})"));
  EXPECT_EQ(read_request<BasisRequest>(R"(["spin",4,1,null,null,null,null,false,null,[],null,true])"),
            read_request<BasisRequest>(R"({"kind":"spin","sites":4,"reverse":true})"));
  // The tag is not counted. The 4 fills sites and spin_twice has a default, so the first element
  // that cannot be left out is the third, and the length reported is 2. The number is therefore
  // where reading stopped, not how many values were written.
  EXPECT_EQ(read_error<BasisRequest>(R"(["spin",4])"),
            "invalid length 2, expected struct variant BasisRequest::Spin with 11 elements");
  // The storage format has a default, but the solver after it does not. An array that stops at
  // "csr" therefore fails at length 3, and one with the basis alone fails at length 1, where the
  // terms belong.
  expect_errors<SolveRequest>({
      {R"([{"kind":"spin","sites":2},[],"csr"])",
       "invalid length 3, expected struct SolveRequest with 4 elements at line 1 column 36"},
      {R"([{"kind":"spin","sites":2}])",
       "invalid length 1, expected struct SolveRequest with 4 elements at line 1 column 27"},
      {R"([{"kind":"spin","sites":2},[],"csr",[1,["both_ends"],null]])", ""},
  });
  EXPECT_EQ(held_error(R"("expression":["transform","adjoint"])"),
            "invalid length 1, expected struct variant OperatorExpressionRequest::Transform with 2 elements");
  // A pair of numbers is a complex value, so [2,0] is 2 + 0i, and the third element is a nested
  // expression in its own array form.
  const auto scaled = read_held(R"("expression":["scale",[2,0],["model","1"]])").expression.value();
  const auto& scale = std::get<ScaleExpressionRequest>(scaled);
  EXPECT_EQ(scale.coefficient, Complex(2, 0));
  EXPECT_EQ(std::get<ModelExpressionRequest>(*scale.operand).handle, "1");
  // Optional at the array end: a name alone is an observable without either form.
  const auto observable = read_request<ThermalObservableRequest>(R"(["beta"])");
  EXPECT_FALSE(observable.expression);
  EXPECT_TRUE(observable.matrix_elements.empty());
  // Position matters for what may be dropped: the second element has to be written even if it is
  // null, but the third may be left off the end.
  EXPECT_EQ(read_request<ProductRequest>(R"([["z"],null])"), (ProductRequest{{"z"}, std::nullopt, {}}));
  EXPECT_EQ(read_error<ProductRequest>(R"([["z"]])"),
            "invalid length 1, expected struct ProductRequest with 3 elements at line 1 column 7");
  // In an object these checks can simply be omitted; in the array form each needs its place, with
  // null for no choice. One element of three is therefore too few, while [false,null,null] reads.
  EXPECT_EQ(read_error<ChecksRequest>("[false]"),
            "invalid length 1, expected struct ChecksRequest with 3 elements at line 1 column 7");
  EXPECT_EQ(read_request<ChecksRequest>("[false,null,null]").hermiticity, false);
}

// Every record, struct variant and tagged enumeration names itself in the
// invalid-type text; records with an array form name their element count.
TEST(RequestRecords, ExpectationTexts) {
  struct Row {
    std::string expecting;
    std::size_t fields;  // 0: no array form (or an enumeration)
    // Each read_error instance has the same signature whatever record it reads, so one table can
    // hold them all and a new record needs only a new row.
    std::string (*read)(std::string_view);
  };
  // The field counts are the lengths of the array forms, so adding a member to a record changes
  // its row here. Where a template is shared, as in the two samples of each kind, the index
  // selects the name: 0 is Pure and 1 is Density.
  const std::vector<Row> rows = {
      {"struct ChecksRequest", 3, &read_error<ChecksRequest>},
      {"struct CouplingRequest", 2, &read_error<CouplingRequest>},
      {"struct DriveEvolutionRequest", 5, &read_error<DriveEvolutionRequest>},
      {"struct EvolutionRequest", 5, &read_error<EvolutionRequest>},
      {"struct FloquetStepRequest", 2, &read_error<FloquetStepRequest>},
      {"struct MatrixComponentRequest", 3, &read_error<MatrixComponentRequest>},
      {"struct MatrixEntryRequest", 3, &read_error<MatrixEntryRequest>},
      {"struct MatrixRequest", 2, &read_error<MatrixRequest>},
      {"struct MatrixSymmetryGeneratorRequest", 3, &read_error<MatrixSymmetryGeneratorRequest>},
      {"struct MatrixSymmetryRequest", 3, &read_error<MatrixSymmetryRequest>},
      {"struct ProductRequest", 3, &read_error<ProductRequest>},
      {"struct ProjectedBlockRequest", 2, &read_error<ProjectedBlockRequest>},
      {"struct SolveRequest", 4, &read_error<SolveRequest>},
      {"struct SolverRequest", 8, &read_error<SolverRequest>},
      {"struct SymmetryRequest", 3, &read_error<SymmetryRequest>},
      {"struct TermComponentRequest", 3, &read_error<TermComponentRequest>},
      {"struct TermRequest", 2, &read_error<TermRequest>},
      {"struct ThermalObservableRequest", 3, &read_error<ThermalObservableRequest>},
      {"struct UserBasis32RegistrationRequest", 10, &read_error<UserBasis32RegistrationRequest>},
      {"struct UserBasis64RegistrationRequest", 10, &read_error<UserBasis64RegistrationRequest>},
      {"struct UserStateSegment32", 2, &read_error<UserStateSegment32>},
      {"struct UserStateSegment64", 2, &read_error<UserStateSegment64>},
      {"struct UserSymmetry32Request", 3, &read_error<UserSymmetry32Request>},
      {"struct UserSymmetry64Request", 3, &read_error<UserSymmetry64Request>},
      {"struct variant BasisRequest::Spin", 11, &read_error<SpinBasisRequest>},
      {"struct variant BasisRequest::Boson", 9, &read_error<BosonBasisRequest>},
      {"struct variant BasisRequest::SpinlessFermion", 8, &read_error<SpinlessFermionBasisRequest>},
      {"struct variant BasisRequest::SpinfulFermion", 10, &read_error<SpinfulFermionBasisRequest>},
      {"struct variant BasisRequest::Tensor", 3, &read_error<TensorBasisRequest>},
      {"struct variant BasisRequest::Photon", 5, &read_error<PhotonBasisRequest>},
      {"struct variant BasisRequest::User", 4, &read_error<UserBasisRequest>},
      {"struct variant OperatorExpressionRequest::Model", 3, &read_error<ModelExpressionRequest>},
      {"struct variant OperatorExpressionRequest::Matrix", 2, &read_error<MatrixExpressionRequest>},
      {"struct variant OperatorExpressionRequest::Scale", 2, &read_error<ScaleExpressionRequest>},
      {"struct variant OperatorExpressionRequest::Transform", 2, &read_error<TransformExpressionRequest>},
      {"struct variant OperatorExpressionRequest::Binary", 3, &read_error<BinaryExpressionRequest>},
      {"struct variant TargetRequest::Shift", 1, &read_error<ShiftTargetRequest>},
      {"struct variant DiagonalEnsembleInputRequest::Pure", 1, &read_error<PureEnsembleInput>},
      {"struct variant DiagonalEnsembleInputRequest::PureColumns", 1, &read_error<PureColumnsEnsembleInput>},
      {"struct variant DiagonalEnsembleInputRequest::Density", 1, &read_error<DensityEnsembleInput>},
      {"struct variant DiagonalEnsembleInputRequest::Probabilities", 1,
       &read_error<ProbabilitiesEnsembleInput>},
      {"struct variant MeasurementSampleRequest::Pure", 2, &read_error<MeasurementSample<0>>},
      {"struct variant MeasurementSampleRequest::Density", 2, &read_error<MeasurementSample<1>>},
      {"struct variant SubsystemSampleRequest::Pure", 1, &read_error<SubsystemSample<0>>},
      {"struct variant SubsystemSampleRequest::Density", 1, &read_error<SubsystemSample<1>>},
      {"struct variant NoncommutingGroupRequest::WithPhase", 0, &read_error<NoncommutingGroupWithPhase>},
      {"internally tagged enum BasisRequest", 0, &read_error<BasisRequest>},
      {"internally tagged enum OperatorExpressionRequest", 0, &read_error<OperatorExpressionRequest>},
      {"internally tagged enum TargetRequest", 0, &read_error<TargetRequest>},
      {"internally tagged enum DiagonalEnsembleInputRequest", 0, &read_error<DiagonalEnsembleInputRequest>},
      {"internally tagged enum MeasurementSampleRequest", 0, &read_error<MeasurementSampleRequest>},
      {"internally tagged enum SubsystemSampleRequest", 0, &read_error<SubsystemSampleRequest>},
  };
  // Each row is read twice, from a boolean that no record accepts and from an empty array that is
  // too short for any record with an array form. Both inputs are one token or pair long, which
  // fixes the columns at 4 and 2.
  for (const Row& row : rows) {
    const std::string wrong_type = "invalid type: boolean `true`, expected " + row.expecting + " at line 1 column 4";
    // Only the start is compared here, because the rest of the hint lists the key and names of the
    // particular enumeration. A result of 0 from rfind with start 0 means the text begins with the
    // prefix.
    if (row.expecting.starts_with("internally tagged enum ")) {
      // A tagged record goes on to say how to write one.
      EXPECT_EQ(row.read("true").rfind(wrong_type + "; write an object {\"", 0), 0u) << row.read("true");
    } else {
      EXPECT_EQ(row.read("true"), wrong_type);
    }
    if (row.fields == 0) continue;
    // The wording changes with the number: one field gives "with 1 element", two give "with 2
    // elements".
    const std::string count =
        row.fields == 1 ? " with 1 element" : " with " + std::to_string(row.fields) + " elements";
    EXPECT_EQ(row.read("[]"), "invalid length 0, expected " + row.expecting + count + " at line 1 column 2");
  }
  // Untagged enumerations have no name to expect, so a wrong type gives the same text as a value
  // that fits none of the alternatives.
  EXPECT_EQ(read_error<OperatorComponentRequest>("true"),
            "data did not match any variant of untagged enum OperatorComponentRequest at line 1 column 4");
  EXPECT_EQ(read_error<NoncommutingGroupRequest>("true"),
            "data did not match any variant of untagged enum NoncommutingGroupRequest at line 1 column 4");
}

TEST(RequestRecords, CollectedContext) {
  // Inside a command: selectors by index, no positions, too-long texts.
  EXPECT_EQ(held_error(R"("basis":{"kind":7})"),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  EXPECT_EQ(read_held(R"("basis":{"kind":6,"handle":"user:2"})").basis->index(), 6u);
  EXPECT_EQ(held_error(R"("expression":{"kind":5})"),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  // Compare the same [1,2,3] in the solve request below: there the third number is met while
  // walking and reported as trailing characters, whereas here the whole list is already collected
  // and its length is known.
  EXPECT_EQ(held_error(R"("coupling":{"coefficient":[1,2,3],"sites":[]})"),
            "invalid length 3, expected 2 elements in sequence");
  // A tagged value read on its own is collected too: its nested values take
  // indices.
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"tensor","factors":[{"kind":7}]})"),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // Read while walking the solve request: names only, with positions; a
  // tensor factor there lies within the collected basis.
  const std::string solver = R"(,"terms":[],"solver":[1,["smallest_algebraic"],null]})";
  // Columns point at the offending token: the 6 sits in column 18, and the third number of the
  // coefficient in column 105. The storage format has a default but does not accept null, so null
  // fails at its first character, column 56. Text after a complete request is an error as well,
  // here the second object in column 87.
  expect_errors<SolveRequest>({
      {R"({"basis":{"kind":6,"handle":"user:1"})" + solver,
       "invalid type: integer `6`, expected variant identifier at line 1 column 18"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `spin`, `boson`, "
       "`spinless_fermion`, "
       "`spinful_fermion`, `tensor`, `photon`, `user`"},
      {R"({"basis":{"kind":"tensor","factors":[{"kind":0,"sites":2},["spin",2,1,null,null,null,null,false,null,[],null]]})" +
           solver,
       ""},
      {R"({"basis":{"kind":"spin","sites":2},"terms":[{"product":{"local":["z"]},"couplings":[{"coefficient":[1,2,3],"sites":[0]}]}],"solver":[1,["shift",1]]})",
       "trailing characters at line 1 column 105"},
      {R"({"basis":{"kind":"spin","sites":2},"terms":[],"solver":[1,{"kind":4},null]})",
       "invalid type: integer `4`, expected variant identifier at line 1 column 67"
       "; write an object {\"kind\": ..., ...} with `kind` set to one of `smallest_algebraic`, "
       "`largest_algebraic`, `smallest_magnitude`, `largest_magnitude`, `both_ends`, `shift`"},
      {R"({"basis":{"kind":"spin","sites":2},"terms":[],"solver":[1,{"kind":"both_ends"},null]} {})",
       "trailing characters at line 1 column 87"},
      {R"({"basis":{"kind":"spin","sites":2},"terms":[],"format":null,"solver":[1,["both_ends"],null]})",
       "expected value at line 1 column 56"},
  });
}

TEST(RequestRecords, IntegerWidths) {
  // Each bad value is the first one beyond its type: 65536 for u16, 128 for i8 and 2147483648 for
  // i32. They are refused instead of being wrapped to a small or negative number.
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"spin","sites":4,"spin_twice":65536})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"spin","sites":4,"parity":128})"),
            "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"spin","sites":4,"momentum":2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  // Negative quantum numbers must survive, and 65535 is the largest spin_twice that fits, one
  // below the value refused above.
  const auto spin = std::get<SpinBasisRequest>(read_request<BasisRequest>(
      R"({"kind":"spin","sites":4,"momentum":-1,"parity":-1,"spin_twice":65535})"));
  EXPECT_EQ(spin.momentum, -1);
  EXPECT_EQ(spin.parity, -1);
  EXPECT_EQ(spin.spin_twice, 65535);
  // 4294967296 is 2 to the power 32, the state with only bit 32 set. It needs a 33rd two-state
  // site, so the same text fails for the 32-bit record and reads for the 64-bit one.
  const std::string state =
      R"({"sites":33,"states_per_site":2,"allowed_ops":"z","explicit_states":[4294967296]})";
  EXPECT_EQ(read_error<UserBasis32RegistrationRequest>(state),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 79");
  EXPECT_EQ(read_request<UserBasis64RegistrationRequest>(state).explicit_states,
            std::vector<std::uint64_t>{4294967296u});
  // The type named differs by position within one symmetry: the first element is an unsigned size,
  // so -1 fails, and the second is a signed 32-bit number, so 2147483648 fails. A null does not
  // stand for a default here, neither for the boolean nor for the list.
  expect_errors<UserBasis32RegistrationRequest>({
      {R"({"sites":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {R"([1,2,"z",[],[{"start":0,"count":-1}]])",
       "invalid value: integer `-1`, expected usize at line 1 column 34"},
      {R"([1,2,"z",[],[],[],[],[],[[-1,0]]])",
       "invalid value: integer `-1`, expected usize at line 1 column 28"},
      {R"([1,2,"z",[],[],[],[],[],[[2,2147483648]]])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {R"({"sites":1,"states_per_site":2,"allowed_ops":"z","reverse":null})",
       "invalid type: null, expected a boolean at line 1 column 63"},
      {R"({"sites":1,"states_per_site":2,"allowed_ops":"z","explicit_states":null})",
       "invalid type: null, expected a sequence at line 1 column 71"},
  });
  // v0 is a second spelling of initial_vector, so using both counts as a duplicate, reported under
  // the main name at the end of the second key. Alone, v0 fills the same member.
  EXPECT_EQ(
      read_error<SolverRequest>(R"({"eigenpairs":1,"target":["both_ends"],"initial_vector":[],"v0":[]})"),
      "duplicate field `initial_vector` at line 1 column 63");
  EXPECT_EQ(read_request<SolverRequest>(R"({"eigenpairs":2,"target":["both_ends"],"v0":[[1,0],[0,0]]})")
                .initial_vector,
            (std::vector<Complex>{{1, 0}, {0, 0}}));
  // A pair with the wrong length gives two different texts: too short names the array length it
  // wants, too long names the elements left in the sequence. Callers that match on the wording
  // need both.
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"spinful_fermion","sites":2,"particle_sectors":[[1]]})"),
            "invalid length 1, expected an array of length 2");
  EXPECT_EQ(read_error<BasisRequest>(R"({"kind":"spinful_fermion","sites":2,"particle_sectors":[[1,2,3]]})"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(
      std::get<SpinfulFermionBasisRequest>(
          read_request<BasisRequest>(R"({"kind":"spinful_fermion","sites":2,"particle_sectors":[[1,0]]})"))
          .particle_sectors,
      (std::vector<std::array<std::size_t, 2>>{{1, 0}}));
  // This record is read directly, so the same short pair now comes with a position, the closing
  // bracket in column 12.
  EXPECT_EQ(read_error<MatrixRequest>(R"({"shape":[2],"entries":[]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 12");
}

TEST(RequestRecords, UntaggedEnumerations) {
  const std::string matrix = R"({"shape":[1,1],"entries":[{"row":0,"column":0,"value":[1,0]}]})";
  // The first component carries both an operator and terms yet must come out as a matrix
  // component, its terms being passed over. The second has terms only, and the third is an array
  // whose second element is the matrix.
  const Holder h =
      read_held(R"("components":[{"name":"a","operator":)" + matrix +
                R"(,"terms":[]},{"name":"b","terms":[],"default":[0,1]},["c",)" + matrix + ",null]]");
  ASSERT_EQ(h.components.size(), 3u);
  EXPECT_EQ(std::get<MatrixComponentRequest>(h.components[0]).name, "a");
  EXPECT_EQ(std::get<TermComponentRequest>(h.components[1]).default_coefficient, Complex(0, 1));
  EXPECT_EQ(std::get<MatrixComponentRequest>(h.components[2]).matrix.shape,
            (std::array<std::size_t, 2>{1, 1}));
  const std::string untagged = "data did not match any variant of untagged enum OperatorComponentRequest";
  // The row is the string "0" instead of a number. The alternatives fail for their own reasons and
  // those reasons are dropped, so a fault deep inside the matrix is reported only as no match.
  EXPECT_EQ(
      held_error(
          R"("components":[{"name":"a","operator":{"shape":[1,1],"entries":[{"row":"0","column":0,"value":[1,0]}]}}])"),
      untagged);
  EXPECT_EQ(held_error(R"("components":[{"terms":[]}])"), untagged);
  // Read as a known record, the same incomplete object does say which field is missing.
  EXPECT_EQ(read_error<TermComponentRequest>(R"({"terms":[]})"), "missing field `name` at line 1 column 12");

  // A plain list is a group without a phase, and an empty list still counts as one. The object
  // form needs both keys; the expected record lists the sites first, although the JSON gives the
  // phase first.
  const Holder g = read_held(R"("groups":[[0,1],[],{"phase":[0,1],"sites":[2]}])");
  ASSERT_EQ(g.groups.size(), 3u);
  EXPECT_EQ(std::get<0>(g.groups[0]), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(std::get<0>(g.groups[1]).empty());
  EXPECT_EQ(std::get<1>(g.groups[2]), (NoncommutingGroupWithPhase{{2}, {0, 1}}));
  // These fit neither form: no phase, lists within a list, a fraction as a site, a string, and a
  // sites-and-phase pair written as an array, which this record does not take.
  for (const char* bad : {R"({"sites":[0]})", R"([[0,1]])", R"([0.5])", R"("x")", R"([[0],[0,1]])"}) {
    EXPECT_EQ(held_error(std::string(R"("groups":[)") + bad + "]"),
              "data did not match any variant of untagged enum NoncommutingGroupRequest")
        << bad;
  }
}

TEST(RequestRecords, AnalysisInputs) {
  // The tag comes first and the values second; the parameters are left off the end and become an
  // empty map. Writing them as null, as in the next check, is an error.
  const auto sample = read_request<MeasurementSampleRequest>(R"(["density",[[1,0]]])");
  EXPECT_EQ(std::get<MeasurementSample<1>>(sample).values, (std::vector<Complex>{{1, 0}}));
  EXPECT_TRUE(std::get<MeasurementSample<1>>(sample).parameters.empty());
  EXPECT_EQ(read_error<MeasurementSampleRequest>(R"({"kind":"pure","values":[],"parameters":null})"),
            "invalid type: null, expected a map");
  // The tag is examined while the text is walked, so a bad name has a position even though errors
  // in the collected fields, like the one before, have none. Two names are joined by "or", more
  // are listed after "one of".
  EXPECT_EQ(read_error<DiagonalEnsembleInputRequest>(R"({"kind":"mixed"})"),
            "unknown variant `mixed`, expected one of `pure`, `pure_columns`, `density`, `probabilities` at "
            "line 1 column 15");
  // Probabilities are real, so each column holds plain numbers. The pair [1,0], the notation for a
  // complex value, is refused where a number is due.
  EXPECT_EQ(read_error<DiagonalEnsembleInputRequest>(R"({"kind":"probabilities","columns":[[[1,0]]]})"),
            "invalid type: sequence, expected f64");
  EXPECT_EQ(read_error<SubsystemSampleRequest>(R"({"kind":"solid"})"),
            "unknown variant `solid`, expected `pure` or `density` at line 1 column 15");
  // A sample given as its values alone (the array form without its tag):
  // the text says how to write the object.
  const std::string sample_form =
      "; write an object {\"kind\": ..., ...} with `kind` set to `pure` or `density`";
  EXPECT_EQ(read_error<SubsystemSampleRequest>("[[1,0],[0,0]]"),
            "invalid type: sequence, expected variant identifier at line 1 column 2" + sample_form);
  EXPECT_EQ(
      read_error<SubsystemSampleRequest>("[1.5,0]"),
      "invalid type: floating point `1.5`, expected variant identifier at line 1 column 4" + sample_form);
  EXPECT_EQ(read_error<FloquetStepRequest>("{}"), "missing field `expression` at line 1 column 2");
  const auto step = read_request<FloquetStepRequest>(R"({"expression":["model","1"],"duration":2})");
  EXPECT_EQ(step.duration, 2.0);
  // An alternative without fields takes nothing after its tag in the array form, so the extra 1 is
  // an error here.
  EXPECT_EQ(read_error<TargetRequest>(R"(["both_ends",1])"),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(
      read_error<TargetRequest>(R"("shift")"),
      "invalid type: string \"shift\", expected internally tagged enum TargetRequest at line 1 column 7; write "
      "an object {\"kind\": ..., ...} with `kind` set to one of `smallest_algebraic`, `largest_algebraic`, "
      "`smallest_magnitude`, `largest_magnitude`, `both_ends`, `shift`");
}

// Trees nest to the reader's depth limit; a binary node reads both operands.
TEST(RequestRecords, NestedExpressions) {
  std::string text = R"({"kind":"model","handle":"0"})";
  // Each pass wraps the previous text in one more object, so the innermost model ends up under 60
  // transforms.
  for (int i = 0; i < 60; ++i) text = R"({"kind":"transform","action":"adjoint","operand":)" + text + "}";
  OperatorExpressionRequest e = read_request<OperatorExpressionRequest>(text);
  int depth = 0;
  while (const auto* t = std::get_if<TransformExpressionRequest>(&e)) {
    ++depth;
    // t points into e, so the operand is copied out before e is overwritten. Assigning from it
    // directly would destroy the tree that is being read.
    OperatorExpressionRequest inner = *t->operand;
    e = std::move(inner);
  }
  EXPECT_EQ(depth, 60);
  // The tag is the second key and right comes before left, so neither the place of the tag nor the
  // order of the operands may matter.
  const auto binary = std::get<BinaryExpressionRequest>(read_request<OperatorExpressionRequest>(
      R"({"operation":"product","kind":"binary","right":["matrix",{"shape":[1,1],"entries":[]}],"left":["model","1",{"a":[1,0],"a":[2,0]},"adjoint"]})"));
  EXPECT_EQ(binary.operation, AlgebraOperationRequest::Product);
  const auto& left = std::get<ModelExpressionRequest>(*binary.left);
  // A name repeated inside the parameter map is not an error, unlike a repeated record field: the
  // later value wins, so "a" is 2 and not 1.
  EXPECT_EQ(left.parameters.at("a"), Complex(2, 0));
  EXPECT_EQ(left.action, OperatorActionRequest::Adjoint);
  EXPECT_EQ(std::get<MatrixExpressionRequest>(*binary.right).action, OperatorActionRequest::Normal);
  // The operands and the action have no default, so an incomplete node is refused and never built
  // with an empty operand.
  EXPECT_EQ(
      read_error<OperatorExpressionRequest>(R"({"kind":"binary","operation":"add","left":["model","1"]})"),
      "missing field `right`");
  EXPECT_EQ(read_error<OperatorExpressionRequest>(R"({"kind":"transform","operand":["model","1"]})"),
            "missing field `action`");
}

}  // namespace
}  // namespace talvo::capi
