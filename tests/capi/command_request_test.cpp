/*
 * Checks how JSON text becomes a `CommandRequest`, where a command is either an object with an
 * `operation` key or an array that starts with the selector. The table `kOperations` holds one row
 * for each alternative of the request variant, in variant order, and drives the sweep over the
 * operations, while the other tests pin defaults, positional forms, nested values and exact error
 * texts. Accepted texts go through `read`, rejected ones through `read_error` or `expect_errors`.
 * Because the error texts list the selectors in order, a new operation must enter the table at the
 * same position as in the variant.
 */
#include "capi/command_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/error_cases.hpp"

namespace talvo::capi {
namespace {

using json::testing::ErrorCase;
using json::testing::expect_errors;
using json::testing::read_error;

// Parses a text that the test expects to be accepted. Callers that need a field pick the record
// with `std::get`, which throws if the selector led to another alternative.
CommandRequest read(std::string_view text) { return json::read_request<CommandRequest>(text); }

// One row of expectations, from which `EveryOperation` composes both the request texts and the
// error texts it compares with.
struct Operation {
  // The spelling used in the request. Case matters: `EIGH` is refused although `eigh` is listed.
  std::string selector;
  // The record's name as error texts print it after `CommandRequest::`.
  std::string variant;
  // How many values the array form holds after the selector. Optional and defaulted fields count
  // too, so `eigsh` with 6 has room for seven array items in all.
  std::size_t fields;
  // The position of the first field that an array form may not leave out.
  std::size_t first_needed;
  // The required keys, each with a well-formed value.
  std::string required;
};

// Row order is part of the test: the row number is compared with the variant index, and the
// selectors joined in this order must equal the list in the unknown-variant message. `required`
// must not hold optional or defaulted keys, because `expect_defaults` would report a mismatch for
// a value other than the default. `lanczos_thermal` has `first_needed` 1, since its first field
// may be missing from an array and the bare selector therefore fails at position 1.
const std::vector<Operation> kOperations = {
    {"describe_basis", "DescribeBasis", 1, 0, R"("basis":{"kind":"spin","sites":2})"},
    {"bitwise_states", "BitwiseStates", 5, 0, R"("bitwise_operation":"not","width_bits":3,"left":["1"])"},
    {"materialize", "Materialize", 5, 0, R"("basis":{"kind":"spin","sites":2},"terms":[])"},
    {"eigh", "Eigh", 5, 0, R"("basis":{"kind":"spin","sites":2},"terms":[])"},
    {"eigsh", "Eigsh", 6, 0,
     R"("basis":{"kind":"spin","sites":2},"terms":[],"solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})"},
    {"create_model", "CreateModel", 5, 0, R"("basis":{"kind":"spin","sites":2},"terms":[])"},
    {"create_operator_model", "CreateOperatorModel", 5, 0, R"()"},
    {"create_projected_block_model", "CreateProjectedBlockModel", 3, 0, R"("blocks":[])"},
    {"create_block_model", "CreateBlockModel", 2, 0, R"("handles":["1"])"},
    {"load_operator_archive", "LoadOperatorArchive", 1, 0, R"("path":"1")"},
    {"create_basis_plan", "CreateBasisPlan", 3, 0, R"("basis":{"kind":"spin","sites":2})"},
    {"reduce_states_plan", "ReduceStatesPlan", 2, 0, R"("plan_handle":"1","states":["1"])"},
    {"materialize_basis_plan", "MaterializeBasisPlan", 1, 0, R"("plan_handle":"1")"},
    {"release_basis_plan", "ReleaseBasisPlan", 1, 0, R"("plan_handle":"1")"},
    {"bra_ket_terms_plan", "BraKetTermsPlan", 3, 0, R"("plan_handle":"1","terms":[],"kets":["1"])"},
    {"release_user_basis", "ReleaseUserBasis", 1, 0, R"("user_basis_handle":"1")"},
    {"describe_model", "DescribeModel", 1, 0, R"("handle":"1")"},
    {"save_operator_archive", "SaveOperatorArchive", 4, 0, R"("handle":"1","path":"1")"},
    {"materialize_model", "MaterializeModel", 3, 0, R"("handle":"1")"},
    {"evaluate_operator_expression", "EvaluateOperatorExpression", 2, 0,
     R"("expression":{"kind":"model","handle":"1"})"},
    {"create_operator_expression_model", "CreateOperatorExpressionModel", 2, 0,
     R"("expression":{"kind":"model","handle":"1"})"},
    {"apply_operator_expression", "ApplyOperatorExpression", 2, 0,
     R"("expression":{"kind":"model","handle":"1"},"vectors":[[[1,0]]])"},
    {"inspect_operator_expression", "InspectOperatorExpression", 1, 0,
     R"("expression":{"kind":"model","handle":"1"})"},
    {"expm_operator_expression", "ExpmOperatorExpression", 7, 0,
     R"("expression":{"kind":"model","handle":"1"},"coefficient":[0,-1],"vectors":[[[1,0]]])"},
    {"eigh_operator_expression", "EighOperatorExpression", 2, 0,
     R"("expression":{"kind":"model","handle":"1"})"},
    {"eigsh_operator_expression", "EigshOperatorExpression", 3, 0,
     R"("expression":{"kind":"model","handle":"1"},"solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})"},
    {"lanczos_operator", "LanczosOperator", 4, 0,
     R"("expression":{"kind":"model","handle":"1"},"initial":[[1,0]],"krylov_dimension":3)"},
    {"lanczos_combine", "LanczosCombine", 2, 0, R"("lanczos_handle":"1","coefficients":[[1,0]])"},
    {"lanczos_exponential", "LanczosExponential", 2, 0, R"("lanczos_handle":"1","coefficient":[0,-1])"},
    {"lanczos_thermal", "LanczosThermal", 6, 1,
     R"("method":"ftlm","inverse_temperatures":[1,2,4],"observables":[])"},
    {"export_lanczos_basis", "ExportLanczosBasis", 1, 0, R"("lanczos_handle":"1")"},
    {"release_lanczos", "ReleaseLanczos", 1, 0, R"("lanczos_handle":"1")"},
    {"create_expm_action", "CreateExpmAction", 6, 0, R"("handle":"1","coefficient":[0,-1])"},
    {"apply_expm_action", "ApplyExpmAction", 3, 0, R"("expm_handle":"1","vectors":[[[1,0]]])"},
    {"release_expm_action", "ReleaseExpmAction", 1, 0, R"("expm_handle":"1")"},
    {"project_operator_model", "ProjectOperatorModel", 2, 0,
     R"("handle":"1","projector":{"shape":[1,1],"entries":[]})"},
    {"materialize_terms_model", "MaterializeTermsModel", 4, 0, R"("handle":"1","terms":[])"},
    {"materialize_component_model", "MaterializeComponentModel", 3, 0, R"("handle":"1","name":"1")"},
    {"apply_model", "ApplyModel", 4, 0, R"("handle":"1","vectors":[[[1,0]]])"},
    {"matrix_elements_model", "MatrixElementsModel", 5, 0,
     R"("handle":"1","left_vectors":[[[1,0]]],"right_vectors":[[[1,0]]])"},
    {"measure_model", "MeasureModel", 3, 0, R"("handle":"1","measurement":"expectation","samples":[])"},
    {"mean_level_spacing", "MeanLevelSpacing", 1, 0, R"("eigenvalues":[1,2,4])"},
    {"analyze_diagonal_ensemble", "AnalyzeDiagonalEnsemble", 6, 0,
     R"("eigenvalues":[1,2,4],"eigenvectors":[[[1,0]]],"input":{"kind":"pure","values":[[1,0]]})"},
    {"floquet_time_grid", "FloquetTimeGrid", 5, 0, R"("period":2,"constant_cycles":3,"points_per_cycle":3)"},
    {"analyze_floquet", "AnalyzeFloquet", 3, 0, R"("steps":[])"},
    {"analyze_floquet_unitary", "AnalyzeFloquetUnitary", 3, 0,
     R"("unitary":{"shape":[1,1],"entries":[]},"period":2)"},
    {"analyze_subsystem_model", "AnalyzeSubsystemModel", 9, 0,
     R"("handle":"1","parent_handle":"1","local_dimensions":[2,2],"retained_sites":[2,2],"samples":[])"},
    {"apply_terms_model", "ApplyTermsModel", 4, 0, R"("handle":"1","terms":[],"vectors":[[[1,0]]])"},
    {"bra_ket_terms_model", "BraKetTermsModel", 3, 0, R"("handle":"1","terms":[],"kets":["1"])"},
    {"reduce_states_model", "ReduceStatesModel", 2, 0, R"("handle":"1","states":["1"])"},
    {"projector_model", "ProjectorModel", 3, 0, R"("handle":"1","parent_handle":"1")"},
    {"apply_projector_model", "ApplyProjectorModel", 5, 0,
     R"("handle":"1","parent_handle":"1","vectors":[[[1,0]]])"},
    {"apply_terms_between_models", "ApplyTermsBetweenModels", 4, 0,
     R"("source_handle":"1","target_handle":"1","terms":[],"vectors":[[[1,0]]])"},
    {"eigh_model", "EighModel", 3, 0, R"("handle":"1")"},
    {"eigsh_model", "EigshModel", 4, 0,
     R"("handle":"1","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})"},
    {"evolve_model", "EvolveModel", 4, 0,
     R"("handle":"1","vectors":[[[1,0]]],"evolution":{"times":[0,0.5]})"},
    {"release_model", "ReleaseModel", 1, 0, R"("handle":"1")"},
};

// Every field that is not required holds its default: the value of a
// freshly made record (whose initialisers are checked against the defaults
// in CommandDefaults below), or no value when optional.
template <class V>
void expect_defaults(const V& v) {
  // Reading must leave an absent field as the initialiser made it, so the two records are compared
  // field by field through the member pointers. Required fields are skipped because the request
  // supplied them. A wrong initialiser would be equal on both sides and go unnoticed here.
  const V fresh{};
  constexpr auto desc = V::json_fields();
  json::detail::for_each_index<desc.count>([&](auto I) {
    // The descriptor has to be a compile-time constant, since its `presence` selects the `if
    // constexpr` branch.
    constexpr auto f = std::get<I>(desc.fields);
    if constexpr (f.presence != json::Required) {
      EXPECT_TRUE(v.*(f.member) == fresh.*(f.member)) << desc.name << " " << f.key;
    }
  });
}

TEST(CommandRequest, EveryOperation) {
  // `ASSERT` stops the test at once, as a missing or extra row would make the index checks fail
  // for the rows after it and bury the cause.
  ASSERT_EQ(kOperations.size(), std::variant_size_v<CommandRequest::variant>);
  std::string list;
  for (const Operation& op : kOperations) list += (list.empty() ? "`" : ", `") + op.selector + "`";
  // Column 19 is the closing quote of the value: the brace is column 1, the key fills 2 to 12, the
  // colon is 13 and the quoted `EIGH` fills 14 to 19.
  EXPECT_EQ(read_error<CommandRequest>(R"({"operation":"EIGH"})"),
            "unknown variant `EIGH`, expected one of " + list + " at line 1 column 19");

  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    const Operation& op = kOperations[i];
    SCOPED_TRACE(op.selector);
    // The noun follows the count: `with 1 element` for `release_model`, `with 5 elements` for
    // `eigh`.
    const std::string expecting = "struct variant CommandRequest::" + op.variant + " with " +
                                  std::to_string(op.fields) + (op.fields == 1 ? " element" : " elements");
    // An array with the selector alone must fail at the first field that has to be present. The
    // selector itself is not counted, so for `eigh` the message starts with `invalid length 0`.
    EXPECT_EQ(read_error<CommandRequest>("[\"" + op.selector + "\"]"),
              "invalid length " + std::to_string(op.first_needed) + ", expected " + expecting);
    // The comma goes in only when keys follow, since an empty `required` would otherwise leave a
    // comma before the closing brace and break the JSON.
    const CommandRequest command =
        read(R"({"operation":")" + op.selector + "\"" + (op.required.empty() ? "" : ",") + op.required + "}");
    // Ties the selector to its alternative by position, which tells apart operations with the same
    // required keys, such as `materialize` and `eigh`.
    EXPECT_EQ(command.index(), i);
    // Read in one pass with the tag first, in two with it last: the same record.
    if (!op.required.empty()) {
      // Here `required` comes first and a comma follows it, so an empty one has to be left out.
      // With no other key the tag is first and last at once.
      EXPECT_EQ(read("{" + op.required + R"(,"operation":")" + op.selector + "\"}"), command);
    }
    // `std::visit` is given the variant base of the command; the cast to a reference makes no
    // copy.
    std::visit([](const auto& v) { expect_defaults(v); },
               static_cast<const CommandRequest::variant&>(command));
  }
}

// States the defaults as literals, so that a changed initialiser fails here while the sweep above
// still passes. Objects and short arrays are both read, since either form may leave fields out.
TEST(CommandRequest, CommandDefaults) {
  const auto expm = std::get<CommandRequest::ExpmOperatorExpression>(read(
      R"({"operation":"expm_operator_expression","expression":{"kind":"model","handle":"1"},"coefficient":[0,-1],"vectors":[]})"));
  EXPECT_EQ(expm.max_degree, 55u);
  EXPECT_EQ(expm.tolerance, 1.1102230246251565e-16);
  EXPECT_EQ(expm.max_substeps, 10000u);
  EXPECT_FALSE(expm.threads);
  EXPECT_EQ(expm.coefficient, Complex(0, -1));

  // One optional key is given, and the three limits that are left out must still take their
  // defaults.
  const auto create = std::get<CommandRequest::CreateExpmAction>(
      read(R"({"operation":"create_expm_action","handle":"1","coefficient":[1,0],"threads":2})"));
  EXPECT_TRUE(create.parameters.empty());
  EXPECT_EQ(create.max_degree, 55u);
  EXPECT_EQ(create.tolerance, 1.1102230246251565e-16);
  EXPECT_EQ(create.max_substeps, 10000u);

  // The array holds three values for four fields. It ends after the Krylov dimension 4, and
  // `tolerance` in the last place takes its default.
  EXPECT_EQ(std::get<CommandRequest::LanczosOperator>(
                read(R"(["lanczos_operator",{"kind":"model","handle":"1"},[[1,0]],4])"))
                .tolerance,
            1e-13);
  const auto blocks = std::get<CommandRequest::CreateProjectedBlockModel>(
      read(R"({"operation":"create_projected_block_model","blocks":[]})"));
  EXPECT_EQ(blocks.tolerance, 1e-10);
  EXPECT_EQ(blocks.format, StorageFormat::Csc);

  // `observable` is written as null and `reconstruct_density` is left out; neither may count as
  // set.
  const auto ensemble = std::get<CommandRequest::AnalyzeDiagonalEnsemble>(read(
      R"({"operation":"analyze_diagonal_ensemble","eigenvalues":[1],"eigenvectors":[[[1,0]]],"input":{"kind":"pure","values":[[1,0]]},"observable":null})"));
  EXPECT_EQ(ensemble.alpha, 1.0);
  EXPECT_FALSE(ensemble.reconstruct_density || ensemble.observable);

  const auto grid = std::get<CommandRequest::FloquetTimeGrid>(
      read(R"({"operation":"floquet_time_grid","period":2,"constant_cycles":3,"points_per_cycle":4})"));
  EXPECT_EQ(grid.period, 2.0);
  // Both ramps are absent from the text, and one sum checks the two counts.
  EXPECT_EQ(grid.ramp_up_cycles + grid.ramp_down_cycles, 0u);

  const auto lift = std::get<CommandRequest::ApplyProjectorModel>(
      read(R"({"operation":"apply_projector_model","handle":"1","parent_handle":"2","vectors":[]})"));
  EXPECT_EQ(lift.action, ProjectorActionRequest::Lift);
  EXPECT_FALSE(lift.embedding);
  const auto apply = std::get<CommandRequest::ApplyModel>(read(R"(["apply_model","1",[]])"));
  EXPECT_EQ(apply.action, OperatorActionRequest::Normal);
  EXPECT_TRUE(apply.parameters.empty());

  // The null fills the third of five fields, and the two after it may be left out. `ArrayForms`
  // shows that `materialize` needs such a null.
  const auto eigh = std::get<CommandRequest::Eigh>(read(R"(["eigh",{"kind":"spin","sites":2},[],null])"));
  EXPECT_FALSE(eigh.site_permutation || eigh.eigenvectors);
  EXPECT_EQ(eigh.checks, ChecksRequest{});

  const auto subsystem = std::get<CommandRequest::AnalyzeSubsystemModel>(read(
      R"({"operation":"analyze_subsystem_model","handle":"1","parent_handle":"2","local_dimensions":[2],"retained_sites":[0],"samples":[]})"));
  EXPECT_FALSE(subsystem.embedding || subsystem.fermionic || subsystem.renyi_order);
  EXPECT_TRUE(subsystem.noncommuting_groups.empty());

  const auto bitwise = std::get<CommandRequest::BitwiseStates>(read(
      R"({"operation":"bitwise_states","bitwise_operation":"not","width_bits":8,"left":["5"],"threads":1})"));
  EXPECT_TRUE(bitwise.right.empty() && bitwise.shifts.empty());
  const auto save =
      std::get<CommandRequest::SaveOperatorArchive>(read(R"(["save_operator_archive","1","p"])"));
  EXPECT_TRUE(save.formats.empty() && save.metadata.empty());

  // Every `format` left out is csc.
  EXPECT_EQ(
      std::get<CommandRequest::EigshModel>(
          read(
              R"({"operation":"eigsh_model","handle":"1","solver":{"eigenpairs":2,"target":{"kind":"smallest_algebraic"}}})"))
          .format,
      StorageFormat::Csc);
}

TEST(CommandRequest, CommandObject) {
  const auto last = read(R"({"handle":"3","operation":"release_model"})");
  EXPECT_EQ(std::get<CommandRequest::ReleaseModel>(last).handle, "3");
  EXPECT_EQ(last, read(R"(["release_model","3"])"));
  // `note` is no field of the record, so it is skipped whatever its value, even when repeated. A
  // repeated `handle` is an error, as the list below shows.
  const auto noted = read(R"({"operation":"release_model","handle":"3","note":1,"note":[1,{"x":null}]})");
  EXPECT_EQ(std::get<CommandRequest::ReleaseModel>(noted).handle, "3");
  EXPECT_EQ(std::get<CommandRequest::DescribeModel>(read(R"(["describe_model","12"])")).handle, "12");

  // A request without its operation says how to write one, and lists the operations.
  constexpr auto& selectors = json::detail::desc_of<CommandRequest>.selectors;
  // The hint follows an error when no selector could be obtained: the tag is missing or of the
  // wrong type, or the value is neither object nor array. Empty input, a repeated tag and field
  // errors come without it.
  const std::string how = "; write an object {\"operation\": ..., ...} with `operation` set to " +
                          json::variant_list(selectors.data(), selectors.size());
  // `how` is built from the descriptor's own selectors, so this literal pins the opening words
  // separately.
  EXPECT_TRUE(how.starts_with("; write an object {\"operation\": ..., ...} with `operation` set to one of "
                              "`describe_basis`, `bitwise_states`, `materialize`, "))
      << how;
  // Errors about the operation carry a line and column, those about its fields do not. For the
  // repeated tag, the first pair and its comma fill columns 1 to 20 and the second key 21 to 31,
  // so column 31 is reported. In the array cases the lengths leave out the selector: `"3","4"`
  // counts as 2.
  expect_errors<CommandRequest>({
      {"[]", "missing field `operation` at line 1 column 2" + how},
      {"{}", "missing field `operation` at line 1 column 2" + how},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("eigh")",
       "invalid type: string \"eigh\", expected internally tagged enum CommandRequest at line 1 column 6" + how},
      {R"({"operation":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 14" + how},
      {R"({"operation":"eigh","operation":"eigh"})", "duplicate field `operation` at line 1 column 31"},
      {R"({"operation":"release_model"})", "missing field `handle`"},
      {R"({"operation":"release_model","handle":3})", "invalid type: integer `3`, expected a string"},
      {R"({"operation":"release_model","handle":"3","handle":"4"})", "duplicate field `handle`"},
      {R"(["release_model","3","4"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["release_model"])",
       "invalid length 0, expected struct variant CommandRequest::ReleaseModel with 1 element"},
  });
}

// The command value is scanned whole first (syntax, a second "operation",
// a missing one), then the selector is judged, then the fields are read,
// and only then the text after the value.
TEST(CommandRequest, FailureOrder) {
  std::string list;
  for (const Operation& op : kOperations) list += (list.empty() ? "`" : ", `") + op.selector + "`";
  // Each text but the last holds two faults, and the expected message shows which check comes
  // first. The cut-off `tru` is reported at column 33, where the brace stands in place of the `e`,
  // although `nope` comes earlier in the text. In the last text the fields are complete, so the
  // stray `x` at column 44 gets its turn.
  expect_errors<CommandRequest>({
      {R"({"operation":"nope","handle":tru})", "expected ident at line 1 column 33"},
      {R"({"operation":"nope","operation":"release_model"})",
       "duplicate field `operation` at line 1 column 31"},
      {R"({"operation":"nope","handle":"3"} x)",
       "unknown variant `nope`, expected one of " + list + " at line 1 column 19"},
      {R"({"operation":"release_model"} x)", "missing field `handle`"},
      {R"({"operation":"release_model","handle":"3"} x)", "trailing characters at line 1 column 44"},
  });
}

// Array values are matched by position, so fields can be left out only at the end, and even there
// some have to be written, as null if they hold nothing. The length in a too-short message is the
// position of the first field that had to be there, which can be larger than the number of values
// given.
TEST(CommandRequest, ArrayForms) {
  const std::string basis = R"({"kind":"spin","sites":2})";
  const std::string expression = R"({"kind":"model","handle":"1"})";
  const std::string solver = R"({"eigenpairs":1,"target":{"kind":"smallest_algebraic"}})";
  // The closing bracket is missing so that each case can append further values.
  const std::string expm = R"(["expm_operator_expression",)" + expression + R"(,[0,-1],[[[1,0]]])";
  // The three limits after `vectors` may be left out, but `threads` at position 6 may not. Arrays
  // with 3, 4, 5 or 6 values therefore all report length 6.
  const std::string expm_short =
      "invalid length 6, expected struct variant CommandRequest::ExpmOperatorExpression with 7 elements";
  // These four lists end the array, so the text includes its closing bracket.
  const std::string thermal_lists = R"([1],[[1]],[0.5],[]])";
  // Without its null, `lanczos_thermal` shifts by one place: `ftlm` lands in the handle and the
  // list `[1]` in `method`, which gives a type error and not a length error.
  // `apply_projector_model` gets two values yet reports 3, because position 2 may be missing while
  // position 3 may not.
  expect_errors<CommandRequest>({
      {R"(["eigsh",)" + basis + ",[],null]",
       "invalid length 4, expected struct variant CommandRequest::Eigsh with 6 elements"},
      {R"(["eigsh",)" + basis + ",[],null,\"csr\"," + solver + "]", ""},
      {expm + "]", expm_short},
      {expm + ",55]", expm_short},
      {expm + ",55,1e-3]", expm_short},
      {expm + ",55,1e-3,10]", expm_short},
      {expm + ",55,1e-3,10,null]", ""},
      {expm + ",55,1e-3,10,null,1]", "invalid length 8, expected 7 elements in sequence"},
      {R"(["lanczos_thermal",null,"ftlm",)" + thermal_lists, ""},
      {R"(["lanczos_thermal","ftlm",)" + thermal_lists, "invalid type: sequence, expected string or map"},
      {R"(["analyze_diagonal_ensemble",[1],[[[1,0]]],{"kind":"pure","values":[[1,0]]}])",
       "invalid length 3, expected struct variant CommandRequest::AnalyzeDiagonalEnsemble with 6 elements"},
      {R"(["analyze_diagonal_ensemble",[1],[[[1,0]]],{"kind":"pure","values":[[1,0]]},null])", ""},
      {R"(["materialize",)" + basis + ",[]]",
       "invalid length 2, expected struct variant CommandRequest::Materialize with 5 elements"},
      {R"(["apply_expm_action","expm:1",[]])",
       "invalid length 2, expected struct variant CommandRequest::ApplyExpmAction with 3 elements"},
      {R"(["analyze_floquet",[]])",
       "invalid length 1, expected struct variant CommandRequest::AnalyzeFloquet with 3 elements"},
      {R"(["apply_projector_model","1","2"])",
       "invalid length 3, expected struct variant CommandRequest::ApplyProjectorModel with 5 elements"},
  });
  // Null in the third place is enough; `format` and `checks` take their defaults.
  const auto materialized =
      std::get<CommandRequest::Materialize>(read(R"(["materialize",)" + basis + ",[],null]"));
  EXPECT_EQ(materialized.format, StorageFormat::Csc);
  EXPECT_EQ(materialized.checks, ChecksRequest{});
  const auto thermal =
      std::get<CommandRequest::LanczosThermal>(read(R"(["lanczos_thermal",null,"ftlm",)" + thermal_lists));
  EXPECT_FALSE(thermal.lanczos_handle);
  EXPECT_EQ(thermal.method, ThermalLanczosMethodRequest::Ftlm);
  // A tolerance of 1e-3 and 10 substeps differ from the defaults, so they show that the values
  // reached their own fields. The 55 equals the default and shows nothing by itself.
  const auto expm_read = std::get<CommandRequest::ExpmOperatorExpression>(read(expm + ",55,1e-3,10,null]"));
  EXPECT_EQ(expm_read.tolerance, 1e-3);
  EXPECT_EQ(expm_read.max_substeps, 10u);
  EXPECT_FALSE(expm_read.threads);
}

TEST(CommandRequest, NestedValues) {
  // A number for `kind` is the index of the alternative. Seven kinds exist, so 0 to 6 are accepted
  // and 7 is refused below.
  const auto spin = std::get<CommandRequest::DescribeBasis>(
      read(R"({"operation":"describe_basis","basis":{"kind":0,"sites":4}})"));
  EXPECT_EQ(spin.basis.index(), 0u);
  // An object with the single key `csr` is another spelling of that format, and `v0` is a second
  // name for `initial_vector`.
  const auto eigsh = std::get<CommandRequest::EigshModel>(read(
      R"({"operation":"eigsh_model","handle":"1","format":{"csr":{}},"solver":{"eigenpairs":2,"target":{"kind":"smallest_algebraic"},"v0":[[1,0],[0,2]]}})"));
  EXPECT_EQ(eigsh.format, StorageFormat::Csr);
  ASSERT_TRUE(eigsh.solver.initial_vector);
  EXPECT_EQ(*eigsh.solver.initial_vector, (std::vector<Complex>{{1, 0}, {0, 2}}));
  // A parameter map keeps the last of equal keys, so `g` ends as 2. Record fields differ: a
  // repeated one is an error.
  const auto map = std::get<CommandRequest::MaterializeModel>(
      read(R"({"operation":"materialize_model","handle":"1","parameters":{"g":[1,0],"g":[2,0]}})"));
  EXPECT_EQ(map.parameters.at("g"), Complex(2, 0));

  // A bad value is reported before a missing key: `projector` is refused although `handle` is
  // absent too. Using both `v0` and `initial_vector` counts as a repeat and is reported under the
  // latter name. A null `threads` counts as given, so the second one is a duplicate. Lists and
  // maps such as `components` and `parameters` have defaults for a missing key, yet refuse null.
  expect_errors<CommandRequest>({
      {R"({"operation":"describe_basis","basis":{"kind":7,"sites":4}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"operation":"reduce_states_model","handle":"1","states":[5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"operation":"eigsh_model","handle":"1","solver":{"eigenpairs":1,"target":{"kind":"smallest_algebraic"},"v0":[],"initial_vector":[]}})",
       "duplicate field `initial_vector`"},
      {R"({"operation":"project_operator_model","projector":5})",
       "invalid type: integer `5`, expected struct MatrixRequest"},
      {R"({"operation":"create_model","basis":{"kind":"spin","sites":2},"terms":[],"components":null})",
       "invalid type: null, expected a sequence"},
      {R"({"operation":"eigh_model","handle":"1","parameters":null})", "invalid type: null, expected a map"},
      {R"({"operation":"apply_model","handle":"1","vectors":[],"action":"Adjoint"})",
       "unknown variant `Adjoint`, expected one of `normal`, `transpose`, `conjugate`, `adjoint`"},
      {R"({"operation":"lanczos_thermal","method":"FTLM"})",
       "unknown variant `FTLM`, expected `ftlm` or `ltlm`"},
      {R"({"operation":"analyze_floquet_unitary","unitary":{"shape":[1,1],"entries":[]},"period":null})",
       "invalid type: null, expected f64"},
      {R"({"operation":"floquet_time_grid","period":2})", "missing field `constant_cycles`"},
      {R"({"operation":"expm_operator_expression","expression":{"kind":"model","handle":"1"},"coefficient":[1],"vectors":[]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"operation":"create_expm_action","handle":"1","coefficient":[1,0],"max_substeps":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"apply_expm_action","expm_handle":"expm:1","vectors":[],"threads":null,"threads":2})",
       "duplicate field `threads`"},
  });
}

TEST(CommandRequest, PathKeepsEveryByte) {
  const auto load = std::get<CommandRequest::LoadOperatorArchive>(
      read(R"({"operation":"load_operator_archive","path":"a\u0000b"})"));
  // The length is given because a string built from the literal alone would stop at the NUL after
  // `a`.
  EXPECT_EQ(load.path, std::string("a\0b", 3));
  const auto save =
      std::get<CommandRequest::SaveOperatorArchive>(read(R"(["save_operator_archive","1","x\u0000"])"));
  // The NUL is the last byte here and still counts: `x` and NUL make 2.
  EXPECT_EQ(save.path.size(), 2u);
}

// The caller's prefix is put before the message unchanged, so it must bring its own colon and
// space.
TEST(CommandRequest, ReaderPrefix) {
  try {
    (void)read_command_request(R"({"operation":"release_model"})", "invalid binding command: ");
    // Reached only when nothing was thrown, which would otherwise let the test pass.
    FAIL();
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.text(), "invalid binding command: missing field `handle`");
  }
}

}  // namespace
}  // namespace talvo::capi
