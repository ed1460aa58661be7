/*
 * Pins the exact JSON text of the result records and of the response envelopes around them. Sample
 * records go through `write_value` for the bare value and through `ok_response` or the error
 * helpers for a whole answer, and the table of kinds is also read back with `read_request`. A
 * record held in a `CommandResult` gets a leading `kind` key, while the same record written
 * directly has none. Comparing bytes fixes key order, number format and the omission of absent
 * optionals, so a change in one of these shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capi/command_result.hpp"

namespace talvo::capi {
namespace {

using json::ok_response;
using json::read_request;
using json::write_value;

// Lets the tests write a batch as nested braces; the vectors keep the order in which they are
// listed.
ComplexBatch batch(std::vector<std::vector<Complex>> vectors) {
  ComplexBatch b;
  for (const auto& v : vectors) b.push_back(v);
  return b;
}

// A 2 by 3 matrix with two stored entries. The -0.0 must keep its sign and 1e-7 its short exponent
// form when written.
MatrixPayload payload() { return {{2, 3}, StorageFormat::Csr, {{0, 2, {1.5, -0.0}}, {1, 0, {0.0, 1e-7}}}}; }

// Each kind written to exact bytes, "kind" first, and read back equal.
TEST(CommandResult, EveryKindWritesExactBytes) {
  SolveResult solve{4, {-1.5, 0.25}, {1e-12, 0.0}, 17, true, batch({{{1, 0}}, {{0, -1}}})};
  EigensystemResult eigensystem;
  // The eigensystem record derives from `SolveResult`, so assigning through a reference to the
  // base fills the inherited fields. The matrix payload of `op` is filled in the same way.
  static_cast<SolveResult&>(eigensystem) = solve;
  OperatorResult op;
  static_cast<MatrixPayload&>(op) = payload();
  // An entry with its optional fields set, in contrast to `outside`, where only the state is given
  // and the unset fields must vanish from the text.
  ReductionEntry traced{"6", "3",  Complex(0, 1),  Complex(0, 0.5),
                        4,   true, Complex(-1, 0), std::vector<std::size_t>{1, 0}};
  ReductionEntry outside;
  outside.state = "5";
  // Kept without outer braces, because the operator result puts these keys beside `kind` in one
  // object, while the Floquet result nests them in objects of their own.
  const std::string matrix =
      R"("shape":[2,3],"format":"csr","entries":[{"row":0,"column":2,"value":[1.5,-0.0]},{"row":1,"column":0,"value":[0.0,1e-7]}])";
  struct Row {
    CommandResult result;
    std::string text;
  };
  // Optional members appear both set and unset where they change the keys, as with `trace` and the
  // last four of the diagonal ensemble. Whole doubles keep a decimal point (`1.0`), counts have
  // none, and 1e16 becomes `1e+16`. The thermal values go in as `energy`, `a` and come out sorted
  // by name.
  const std::vector<Row> rows = {
      {BasisResult{2, {"1", "2"}}, R"({"kind":"basis","dimension":2,"states":["1","2"]})"},
      {IntegersResult{128, {"340282366920938463463374607431768211455"}},
       R"({"kind":"integers","width_bits":128,"values":["340282366920938463463374607431768211455"]})"},
      {op, R"({"kind":"operator",)" + matrix + "}"},
      {OperatorSummaryResult{{2, 2}, {{1, 0}, {2, 0}}, Complex(3, 0), 2},
       R"({"kind":"operator_summary","shape":[2,2],"diagonal":[[1.0,0.0],[2.0,0.0]],"trace":[3.0,0.0],"nonzeros":2})"},
      {OperatorSummaryResult{{1, 2}, {{1, 0}}, std::nullopt, 1},
       R"({"kind":"operator_summary","shape":[1,2],"diagonal":[[1.0,0.0]],"nonzeros":1})"},
      {VectorsResult{3, {}}, R"({"kind":"vectors","dimension":3,"vectors":[]})"},
      {MeasurementsResult{{2, 3}, std::vector<Complex>(6, Complex(0.5, 0))},
       R"({"kind":"measurements","shape":[2,3],"values":[[0.5,0.0],[0.5,0.0],[0.5,0.0],[0.5,0.0],[0.5,0.0],[0.5,0.0]]})"},
      {StatisticResult{0.5307}, R"({"kind":"statistic","value":0.5307})"},
      {DiagonalEnsembleResult{
           {{0.25, 0.75}}, {1}, {2}, {3}, {4}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"kind":"diagonal_ensemble","probabilities":[[0.25,0.75]],"mean_energies":[1.0],"energy_variances":[2.0],"von_neumann_entropies":[3.0],"diagonal_entropies":[4.0]})"},
      {DiagonalEnsembleResult{{},
                              {},
                              {},
                              {},
                              {},
                              std::vector<double>{5},
                              std::vector<double>{6},
                              std::vector<double>{7},
                              batch({{{1, 0}}})},
       R"({"kind":"diagonal_ensemble","probabilities":[],"mean_energies":[],"energy_variances":[],"von_neumann_entropies":[],"diagonal_entropies":[],"observables":[5.0],"temporal_fluctuations":[6.0],"quantum_fluctuations":[7.0],"density_matrices":[[[1.0,0.0]]]})"},
      {TimeGridResult{2.5, 3, 2, {0, 1.25}},
       R"({"kind":"time_grid","period":2.5,"cycles":3,"points_per_cycle":2,"times":[0.0,1.25]})"},
      {FloquetAnalysisResult{1, 2, payload(), {-0.5}, {{0, 1}}, batch({{{1, 0}}}), {0}, payload()},
       R"({"kind":"floquet_analysis","period":1.0,"protocol_duration":2.0,"unitary":{)" + matrix +
           R"(},"quasienergies":[-0.5],"eigenvalues":[[0.0,1.0]],"eigenvectors":[[[1.0,0.0]]],"residuals":[0.0],"effective_hamiltonian":{)" +
           matrix + "}}"},
      {LanczosResult{"lanczos:3", 16, 2, 1e16, {-1, 1}, {{0.5, 0.5}, {0.5, -0.5}}},
       R"({"kind":"lanczos","handle":"lanczos:3","dimension":16,"krylov_dimension":2,"initial_norm":1e+16,"eigenvalues":[-1.0,1.0],"eigenvectors":[[0.5,0.5],[0.5,-0.5]]})"},
      {LanczosBasisResult{1, batch({{{1, 0}}})},
       R"({"kind":"lanczos_basis","dimension":1,"vectors":[[[1.0,0.0]]]})"},
      {ThermalLanczosResult{{{"energy", {{-1, 0}}}, {"a", {}}}, {1}},
       R"({"kind":"thermal_lanczos","values":{"a":[],"energy":[[-1.0,0.0]]},"identity":[1.0]})"},
      {ExpmPlanResult{"expm:1", 8}, R"({"kind":"expm_plan","handle":"expm:1","dimension":8})"},
      {SubsystemAnalysisResult{2, 2, {{0.1, 0.1, {1}, {1}, {{1, 0}}, {{1, 0}}}}},
       R"({"kind":"subsystem_analysis","subsystem_dimension":2,"environment_dimension":2,"samples":[{"entropy_a":0.1,"entropy_b":0.1,"spectrum_a":[1.0],"spectrum_b":[1.0],"density_a":[[1.0,0.0]],"density_b":[[1.0,0.0]]}]})"},
      {TrajectoryResult{1, {0}, {batch({{{1, 0}}})}},
       R"({"kind":"trajectory","dimension":1,"times":[0.0],"states":[[[[1.0,0.0]]]]})"},
      {TransitionsResult{{{1, "2", "1", {0.5, 0}}}},
       R"({"kind":"transitions","entries":[{"input":1,"bra":"2","ket":"1","value":[0.5,0.0]}]})"},
      {ReductionsResult{4, {traced, outside}},
       R"({"kind":"reductions","period_product":4,"entries":[{"state":"6","representative":"3","phase":[0.0,1.0],"amplitude":[0.0,0.5],"orbit_size":4,"compatible":true,"physical_phase_to_representative":[-1.0,0.0],"generator_word":[1,0]},{"state":"5","compatible":false}]})"},
      {ReductionsResult{std::nullopt, {}}, R"({"kind":"reductions","entries":[]})"},
      {eigensystem,
       R"({"kind":"eigensystem","dimension":4,"eigenvalues":[-1.5,0.25],"residuals":[1e-12,0.0],"iterations":17,"converged":true,"eigenvectors":[[[1.0,0.0]],[[0.0,-1.0]]]})"},
      {ModelResult{"12", 70}, R"({"kind":"model","handle":"12","dimension":70})"},
      {ArchiveResult{"/tmp/a b.zip",
                     {{"h", StorageFormat::Dense, Complex(1, 0)}, {"x", StorageFormat::MatrixFree, {}}},
                     {{"k", "v\"1"}}},
       R"({"kind":"archive","path":"/tmp/a b.zip","components":[{"name":"h","format":"dense","default":[1.0,0.0]},{"name":"x","format":"matrix_free"}],"metadata":{"k":"v\"1"}})"},
      {ArchivedModelResult{"2", 4, {{"h", StorageFormat::Dia, {}}}, {}},
       R"({"kind":"archived_model","handle":"2","dimension":4,"components":[{"name":"h","format":"dia"}],"metadata":{}})"},
      {BasisPlanResult{"5"}, R"({"kind":"basis_plan","handle":"5"})"},
      {UserBasisResult{"user:1", 6}, R"({"kind":"user_basis","handle":"user:1","dimension":6})"},
      {ReleasedResult{"lanczos:2"}, R"({"kind":"released","handle":"lanczos:2"})"},
  };
  // One flag for each alternative of the result variant, so that a kind added without a row fails
  // the check after the loop.
  std::vector<bool> seen(std::variant_size_v<CommandResult::variant>, false);
  for (const Row& row : rows) {
    seen[row.result.index()] = true;
    // The byte comparison is what catches a lost sign of zero, since -0.0 and 0.0 are equal as
    // doubles.
    EXPECT_EQ(write_value(row.result), row.text);
    EXPECT_EQ(read_request<CommandResult>(row.text), row.result) << row.text;
    EXPECT_EQ(ok_response(row.result), R"({"status":"ok","result":)" + row.text + "}");
  }
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
  // The one-shot answer is an eigensystem without "kind".
  EXPECT_EQ(
      ok_response(solve),
      R"({"status":"ok","result":{"dimension":4,"eigenvalues":[-1.5,0.25],"residuals":[1e-12,0.0],"iterations":17,"converged":true,"eigenvectors":[[[1.0,0.0]],[[0.0,-1.0]]]}})");
}

// Collects the keys of the outermost object in the order written. At depth 1 a string followed by
// a colon is a key, any other is a value: in `{"kind":"basis","dimension":2}`, `basis` is passed
// over. It expects top-level strings without escaped quotes and nested strings without brackets,
// because it neither decodes escapes nor skips nested strings.
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == '"' && depth == 1) {
      const std::size_t end = text.find('"', i + 1);
      if (text[end + 1] == ':') keys.push_back(text.substr(i + 1, end - i - 1));
      // Jumps to the closing quote, which would otherwise be taken as the start of another string.
      i = end;
    }
  }
  return keys;
}

TEST(CommandResult, OptionalKeysAndNonFiniteNumbers) {
  EigensystemResult e;
  e.dimension = 3;
  // JSON has no NaN or infinity, so both are written as null, and the list keeps its length and
  // positions.
  e.eigenvalues = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 1.0};
  e.residuals = {0.0, 0.0, 0.0};
  const std::string without = write_value(CommandResult(e));
  EXPECT_EQ(top_level_keys(without), (std::vector<std::string>{"kind", "dimension", "eigenvalues",
                                                               "residuals", "iterations", "converged"}));
  EXPECT_NE(without.find(R"("eigenvalues":[null,null,1.0])"), std::string::npos) << without;
  // Three empty vectors are still a value: the key is left out only when the optional is unset,
  // not when its content is empty.
  e.eigenvectors = batch({{}, {}, {}});
  const std::vector<std::string> with = top_level_keys(write_value(CommandResult(e)));
  ASSERT_EQ(with.size(), 7u);
  EXPECT_EQ(with.back(), "eigenvectors");

  // The trace is set but its imaginary part is NaN, so the key stays and only that part becomes
  // null.
  OperatorSummaryResult square{{2, 2}, {}, Complex(0, std::nan("")), 0};
  EXPECT_EQ(top_level_keys(write_value(CommandResult(square))),
            (std::vector<std::string>{"kind", "shape", "diagonal", "trace", "nonzeros"}));
  EXPECT_NE(write_value(square).find(R"("trace":[0.0,null])"), std::string::npos);

  // A state outside the sector has its state and compatible only.
  ReductionEntry outside;
  outside.state = "9";
  EXPECT_EQ(write_value(outside), R"({"state":"9","compatible":false})");
}

TEST(CommandResult, TrajectoryIsTimeMajor) {
  // Two input vectors at three times: three lists of two vectors.
  TrajectoryResult t{2, {0.0, 0.5, 1.0}, {}};
  // The states are indexed by time, then vector, then component. At step k the first vector is (k,
  // 0) and the second (0, k+i), so swapping times and vectors would change the text.
  for (int k = 0; k < 3; ++k) t.states.push_back(batch({{{double(k), 0}, {0, 0}}, {{0, 0}, {double(k), 1}}}));
  EXPECT_EQ(
      write_value(t),
      R"({"dimension":2,"times":[0.0,0.5,1.0],"states":[[[[0.0,0.0],[0.0,0.0]],[[0.0,0.0],[0.0,1.0]]],[[[1.0,0.0],[0.0,0.0]],[[0.0,0.0],[1.0,1.0]]],[[[2.0,0.0],[0.0,0.0]],[[0.0,0.0],[2.0,1.0]]]]})");
}

TEST(CommandResult, AnswersNeverHoldNul) {
  // Six bytes: `a`, NUL, `b`, a quote, a newline and an escape character. The explicit length
  // keeps what follows the NUL.
  const std::string message("a\0b\"\n\x1b", 6);
  const std::string error = json::error_response(message);
  EXPECT_EQ(error, R"({"status":"error","error":"a\u0000b\"\n\u001b"})");
  // With the NUL written as an escape, the answer can be handed on as a NUL-terminated string
  // without being cut short.
  EXPECT_EQ(error.find('\0'), std::string::npos);
  EXPECT_EQ(json::serialization_failure_response(message),
            R"({"status":"error","error":"response serialization failed: a\u0000b\"\n\u001b"})");
  // Strings inside a result are escaped in the same way as error messages.
  const std::string answer = ok_response(CommandResult(ReleasedResult{std::string("x\0y", 3)}));
  EXPECT_EQ(answer, R"({"status":"ok","result":{"kind":"released","handle":"x\u0000y"}})");
  // The message of an error keeps bytes after a NUL that what() would lose.
  const TalvoError e = TalvoError::invalid_options(message);
  EXPECT_EQ(json::error_response(e.message()),
            R"({"status":"error","error":"invalid options: a\u0000b\"\n\u001b"})");
}

}  // namespace
}  // namespace talvo::capi
