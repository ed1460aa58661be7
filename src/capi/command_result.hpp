/*
 * Pairs plain result records with compile-time tables that tie their members to JSON keys. A
 * command fills one record and stores it in CommandResult, whose active alternative selects the
 * "kind" string; json_fields() of that alternative then supplies the remaining keys. Nested
 * records such as MatrixPayload and ReductionEntry have tables of their own and are reached
 * through the members that hold them. SolveResult stands outside the variant but shares its field
 * table with the eigensystem kind. No state is shared between the records, but the order of the
 * variant's alternatives, the order of the tag strings and the Kind numbers of the handle
 * templates must agree.
 */
#pragma once

// The results of successful calls: CommandResult (25 kinds, written as one
// object with "kind" first) and SolveResult (the one-shot solve). Optional
// members are left out with their keys when absent; a non-finite number is
// written null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "capi/string_enums.hpp"
#include "core/complex.hpp"
#include "json/record.hpp"

namespace talvo::capi {

using json::ComplexBatch;
using StringMap = std::map<std::string, std::string, std::less<>>;

// ---------------------------------------------------------------- nested records

struct MatrixEntry {
  std::size_t row = 0;
  std::size_t column = 0;
  Complex value;

  // The defaulted comparison goes member by member and also gives !=. In the records here that
  // hold doubles, a NaN makes a record unequal even to its own copy, while 0.0 and -0.0 compare
  // equal.
  bool operator==(const MatrixEntry&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixEntry;
    // The member pointer is a template argument and the key is a separate string, so renaming a
    // member leaves the JSON unchanged as long as the string stays. A new member takes part in ==
    // at once but is missing from the JSON until it is listed here. Members of type std::size_t or
    // std::uint64_t, alone or in a container, name their number form (Usize, U64) explicitly; the
    // other fields rely on the member's type.
    return record<S>("MatrixEntry", field<&S::row, Usize>("row", Required),
                     field<&S::column, Usize>("column", Required), field<&S::value>("value", Required));
  }
};

struct MatrixPayload {
  // The braces zero both sizes; without them a default-built payload would hold indeterminate
  // values.
  std::array<std::size_t, 2> shape{};
  StorageFormat format = StorageFormat::Csc;
  // Elements are held as row, column and value triples whatever `format` says, so `format` is a
  // label and does not change the layout of this list. A value in row 0, column 2 is one entry
  // with row = 0 and column = 2.
  std::vector<MatrixEntry> entries;

  bool operator==(const MatrixPayload&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixPayload;
    return record<S>("MatrixPayload", field<&S::shape, Pair<Usize>>("shape", Required),
                     field<&S::format>("format", Required), field<&S::entries>("entries", Required));
  }
};

struct TransitionEntry {
  // Position of the ket in the request's list of kets.
  std::size_t input = 0;
  // Both states are text. Two equal kets in one request still give distinguishable entries,
  // because `input` differs even where `ket` does not.
  std::string bra;
  std::string ket;
  Complex value;

  bool operator==(const TransitionEntry&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = TransitionEntry;
    return record<S>("TransitionEntry", field<&S::input, Usize>("input", Required),
                     field<&S::bra>("bra", Required), field<&S::ket>("ket", Required),
                     field<&S::value>("value", Required));
  }
};

// A state outside the sector has `state` and `compatible` only; the last two
// members are given only where the reduction traces the orbit.
struct ReductionEntry {
  std::string state;
  // Optional rather than zero or empty by default, so that a reader can tell "not given" from a
  // real value: a phase that is unset loses its key, while a phase set to zero is still written.
  // The Optional marks in json_fields() must stay in step with the std::optional members.
  std::optional<std::string> representative;
  std::optional<Complex> phase;
  std::optional<Complex> amplitude;
  std::optional<std::uint64_t> orbit_size;
  // Required, and false by default: an entry with nothing but `state` filled in already has the
  // form of a state outside the sector. Code that fills in a state inside the sector must set this
  // to true itself.
  bool compatible = false;
  std::optional<Complex> physical_phase_to_representative;
  // An engaged but empty word is not the same as an unset one: the first keeps its key with an
  // empty list, the second drops the key.
  std::optional<std::vector<std::size_t>> generator_word;

  bool operator==(const ReductionEntry&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReductionEntry;
    return record<S>(
        "ReductionEntry", field<&S::state>("state", Required),
        field<&S::representative>("representative", Optional), field<&S::phase>("phase", Optional),
        field<&S::amplitude>("amplitude", Optional), field<&S::orbit_size, U64>("orbit_size", Optional),
        field<&S::compatible>("compatible", Required),
        field<&S::physical_phase_to_representative>("physical_phase_to_representative", Optional),
        field<&S::generator_word, Seq<Usize>>("generator_word", Optional));
  }
};

struct SubsystemAnalysisEntry {
  double entropy_a = 0.0;
  double entropy_b = 0.0;
  std::vector<double> spectrum_a;
  std::vector<double> spectrum_b;
  // Reduced density matrices, row-major.
  std::vector<Complex> density_a;
  // The flattened matrices carry no side length. A d by d matrix has d * d elements, with element
  // (i, j) at i * d + j; for d = 2, element (1, 0) is at index 2.
  std::vector<Complex> density_b;

  bool operator==(const SubsystemAnalysisEntry&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SubsystemAnalysisEntry;
    return record<S>(
        "SubsystemAnalysisEntry", field<&S::entropy_a>("entropy_a", Required),
        field<&S::entropy_b>("entropy_b", Required), field<&S::spectrum_a>("spectrum_a", Required),
        field<&S::spectrum_b>("spectrum_b", Required), field<&S::density_a>("density_a", Required),
        field<&S::density_b>("density_b", Required));
  }
};

struct ArchiveComponentResult {
  std::string name;
  StorageFormat format = StorageFormat::Csc;
  // Written under the key "default", which is a C++ keyword and so cannot be the member's name. An
  // unset coefficient drops the key, whereas a coefficient of zero is written.
  std::optional<Complex> default_coefficient;

  bool operator==(const ArchiveComponentResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ArchiveComponentResult;
    return record<S>("ArchiveComponentResult", field<&S::name>("name", Required),
                     field<&S::format>("format", Required),
                     field<&S::default_coefficient>("default", Optional));
  }
};

// ---------------------------------------------------------------- the kinds

struct BasisResult {
  // Equals states.size(), since every state is listed; whoever fills the record has to keep the
  // two in step.
  std::size_t dimension = 0;
  // Every state as decimal text, in index order.
  std::vector<std::string> states;

  bool operator==(const BasisResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = BasisResult;
    return record<S>("CommandResult::Basis", field<&S::dimension, Usize>("dimension", Required),
                     field<&S::states>("states", Required));
  }
};

struct IntegersResult {
  std::size_t width_bits = 0;
  // Text rather than JSON numbers, so that no digits are lost in readers that parse numbers as
  // doubles: 9007199254740993 (2^53 + 1) would come back as 9007199254740992.
  std::vector<std::string> values;

  bool operator==(const IntegersResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = IntegersResult;
    return record<S>("CommandResult::Integers", field<&S::width_bits, Usize>("width_bits", Required),
                     field<&S::values>("values", Required));
  }
};

// The three keys of a matrix payload directly after "kind".
struct OperatorResult : MatrixPayload {
  // Hides the inherited json_fields() so that the table is a record of OperatorResult, the type
  // held in the variant. The member pointers can still name MatrixPayload, because a pointer to a
  // base member also applies to the derived type. Inheriting, instead of holding a payload member,
  // is what keeps the matrix keys at the top level. A key added to MatrixPayload has to be added
  // here as well, or operator results will lack it.
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixPayload;
    return record<OperatorResult>("CommandResult::Operator", field<&S::shape, Pair<Usize>>("shape", Required),
                                  field<&S::format>("format", Required),
                                  field<&S::entries>("entries", Required));
  }
};

struct OperatorSummaryResult {
  std::array<std::size_t, 2> shape{};
  std::vector<Complex> diagonal;
  // Only for a square operator.
  std::optional<Complex> trace;
  std::size_t nonzeros = 0;

  bool operator==(const OperatorSummaryResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = OperatorSummaryResult;
    return record<S>("CommandResult::OperatorSummary", field<&S::shape, Pair<Usize>>("shape", Required),
                     field<&S::diagonal>("diagonal", Required), field<&S::trace>("trace", Optional),
                     field<&S::nonzeros, Usize>("nonzeros", Required));
  }
};

struct VectorsResult {
  // Given under its own key, so a reader has the dimension even when the batch holds no vectors.
  std::size_t dimension = 0;
  ComplexBatch vectors;

  bool operator==(const VectorsResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = VectorsResult;
    return record<S>("CommandResult::Vectors", field<&S::dimension, Usize>("dimension", Required),
                     field<&S::vectors>("vectors", Required));
  }
};

// The product of the sizes in `shape` is the length of `values`. With shape [2, 3] there are six
// values, and the one for left vector 1 and right vector 2 is at 1 * 3 + 2 = 5. With shape [n] the
// index is the position itself.
struct MeasurementsResult {
  // [n], or [left, right] for every left vector against every right one.
  std::vector<std::size_t> shape;
  // Row-major in `shape`.
  std::vector<Complex> values;

  bool operator==(const MeasurementsResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MeasurementsResult;
    return record<S>("CommandResult::Measurements", field<&S::shape, Seq<Usize>>("shape", Required),
                     field<&S::values>("values", Required));
  }
};

struct StatisticResult {
  double value = 0.0;

  bool operator==(const StatisticResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<StatisticResult>("CommandResult::Statistic",
                                   field<&StatisticResult::value>("value", Required));
  }
};

// One entry per analysed column in every list.
struct DiagonalEnsembleResult {
  // The outer index is the analysed column, as in the other lists: probabilities[c] belongs with
  // mean_energies[c] and energy_variances[c].
  std::vector<std::vector<double>> probabilities;
  std::vector<double> mean_energies;
  std::vector<double> energy_variances;
  std::vector<double> von_neumann_entropies;
  std::vector<double> diagonal_entropies;
  // These are optional as whole lists. When one is given it still needs an entry for each analysed
  // column, since readers match the lists by position.
  std::optional<std::vector<double>> observables;
  std::optional<std::vector<double>> temporal_fluctuations;
  std::optional<std::vector<double>> quantum_fluctuations;
  // Diagonal density matrices, each flattened row-major.
  std::optional<ComplexBatch> density_matrices;

  bool operator==(const DiagonalEnsembleResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = DiagonalEnsembleResult;
    return record<S>("CommandResult::DiagonalEnsemble", field<&S::probabilities>("probabilities", Required),
                     field<&S::mean_energies>("mean_energies", Required),
                     field<&S::energy_variances>("energy_variances", Required),
                     field<&S::von_neumann_entropies>("von_neumann_entropies", Required),
                     field<&S::diagonal_entropies>("diagonal_entropies", Required),
                     field<&S::observables>("observables", Optional),
                     field<&S::temporal_fluctuations>("temporal_fluctuations", Optional),
                     field<&S::quantum_fluctuations>("quantum_fluctuations", Optional),
                     field<&S::density_matrices>("density_matrices", Optional));
  }
};

struct TimeGridResult {
  double period = 0.0;
  std::size_t cycles = 0;
  std::size_t points_per_cycle = 0;
  // The time points are spelled out, so a reader does not have to rebuild them from the period and
  // the two counts.
  std::vector<double> times;

  bool operator==(const TimeGridResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = TimeGridResult;
    return record<S>("CommandResult::TimeGrid", field<&S::period>("period", Required),
                     field<&S::cycles, Usize>("cycles", Required),
                     field<&S::points_per_cycle, Usize>("points_per_cycle", Required),
                     field<&S::times>("times", Required));
  }
};

struct FloquetAnalysisResult {
  double period = 0.0;
  double protocol_duration = 0.0;
  // A nested object with its own shape, format and entries keys, unlike OperatorResult, which has
  // them at the top level. The effective Hamiltonian is written the same way.
  MatrixPayload unitary;
  // Ascending; eigenvalues, eigenvectors and residuals in the same order.
  std::vector<double> quasienergies;
  // Position i in this list, in the eigenvectors, in the residuals and in the quasienergies
  // describes one eigenpair. Code that reorders one of the four has to apply the same permutation
  // to the others.
  std::vector<Complex> eigenvalues;
  ComplexBatch eigenvectors;
  std::vector<double> residuals;
  MatrixPayload effective_hamiltonian;

  bool operator==(const FloquetAnalysisResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = FloquetAnalysisResult;
    return record<S>(
        "CommandResult::FloquetAnalysis", field<&S::period>("period", Required),
        field<&S::protocol_duration>("protocol_duration", Required), field<&S::unitary>("unitary", Required),
        field<&S::quasienergies>("quasienergies", Required), field<&S::eigenvalues>("eigenvalues", Required),
        field<&S::eigenvectors>("eigenvectors", Required), field<&S::residuals>("residuals", Required),
        field<&S::effective_hamiltonian>("effective_hamiltonian", Required));
  }
};

struct LanczosResult {
  std::string handle;
  std::size_t dimension = 0;
  std::size_t krylov_dimension = 0;
  double initial_norm = 0.0;
  // Ritz values ascending, with the tridiagonal matrix's Ritz vectors.
  std::vector<double> eigenvalues;
  // Real numbers, as the eigenvectors of a real symmetric tridiagonal matrix can be chosen real.
  // Their components are coordinates in the Krylov basis, so a vector has krylov_dimension
  // components rather than `dimension`; a full-space vector is the combination of the Lanczos
  // basis vectors with these weights.
  std::vector<std::vector<double>> eigenvectors;

  bool operator==(const LanczosResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosResult;
    return record<S>("CommandResult::Lanczos", field<&S::handle>("handle", Required),
                     field<&S::dimension, Usize>("dimension", Required),
                     field<&S::krylov_dimension, Usize>("krylov_dimension", Required),
                     field<&S::initial_norm>("initial_norm", Required),
                     field<&S::eigenvalues>("eigenvalues", Required),
                     field<&S::eigenvectors>("eigenvectors", Required));
  }
};

struct LanczosBasisResult {
  std::size_t dimension = 0;
  // Vectors of the full space, hence complex and paired with `dimension`, in contrast to the real
  // coefficient vectors in LanczosResult.
  ComplexBatch vectors;

  bool operator==(const LanczosBasisResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosBasisResult;
    return record<S>("CommandResult::LanczosBasis", field<&S::dimension, Usize>("dimension", Required),
                     field<&S::vectors>("vectors", Required));
  }
};

struct ThermalLanczosResult {
  // Observable name -> one value per inverse temperature.
  std::map<std::string, std::vector<Complex>, std::less<>> values;
  // Shares the inverse-temperature index with the lists in `values`: identity[b] goes with
  // values[name][b] for each observable. The map iterates in name order, not in the order in which
  // observables were requested.
  std::vector<double> identity;

  bool operator==(const ThermalLanczosResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ThermalLanczosResult;
    return record<S>("CommandResult::ThermalLanczos", field<&S::values>("values", Required),
                     field<&S::identity>("identity", Required));
  }
};

// The results that name a registered object and its dimension ("model",
// "expm_plan", "user_basis"), told apart by their kind index.
template <std::size_t Kind>
struct HandleDimensionResult {
  // Kind is not used in the body; its task is to make each instantiation a separate type. With one
  // common type, the variant would hold it three times, and std::get by type or construction from
  // such a value would not compile.
  std::string handle;
  std::size_t dimension = 0;

  bool operator==(const HandleDimensionResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = HandleDimensionResult;
    // All instantiations share this record name. The string that tells a model from a plan in the
    // JSON comes from the tag list in CommandResult, not from here.
    return record<S>("CommandResult::HandleDimension", field<&S::handle>("handle", Required),
                     field<&S::dimension, Usize>("dimension", Required));
  }
};

// The results that carry a handle only ("basis_plan", "released").
template <std::size_t Kind>
struct HandleResult {
  // Instantiations with different Kind values do not convert into one another, so a basis plan
  // result cannot be returned by mistake where a released result is expected.
  std::string handle;

  bool operator==(const HandleResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<HandleResult>("CommandResult::Handle", field<&HandleResult::handle>("handle", Required));
  }
};

using ExpmPlanResult = HandleDimensionResult<13>;

struct SubsystemAnalysisResult {
  std::size_t subsystem_dimension = 0;
  std::size_t environment_dimension = 0;
  std::vector<SubsystemAnalysisEntry> samples;

  bool operator==(const SubsystemAnalysisResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SubsystemAnalysisResult;
    return record<S>("CommandResult::SubsystemAnalysis",
                     field<&S::subsystem_dimension, Usize>("subsystem_dimension", Required),
                     field<&S::environment_dimension, Usize>("environment_dimension", Required),
                     field<&S::samples>("samples", Required));
  }
};

// Time-major: states[k] holds, in request order, every input vector evolved
// to times[k].
struct TrajectoryResult {
  std::size_t dimension = 0;
  std::vector<double> times;
  // Has one batch for each entry of `times`. With three times and two input vectors there are
  // three batches of two vectors, and the second input at the last time is the second vector of
  // states[2].
  std::vector<ComplexBatch> states;

  bool operator==(const TrajectoryResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = TrajectoryResult;
    return record<S>("CommandResult::Trajectory", field<&S::dimension, Usize>("dimension", Required),
                     field<&S::times>("times", Required), field<&S::states>("states", Required));
  }
};

struct TransitionsResult {
  // A flat list: an entry is tied to its ket by its `input` member, not by its position here.
  std::vector<TransitionEntry> entries;

  bool operator==(const TransitionsResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<TransitionsResult>("CommandResult::Transitions",
                                     field<&TransitionsResult::entries>("entries", Required));
  }
};

struct ReductionsResult {
  // Belongs to the reduction as a whole, so it stands beside the entries and not in them. When
  // unset, its key is left out rather than written as zero.
  std::optional<std::uint64_t> period_product;
  std::vector<ReductionEntry> entries;

  bool operator==(const ReductionsResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReductionsResult;
    return record<S>("CommandResult::Reductions", field<&S::period_product, U64>("period_product", Optional),
                     field<&S::entries>("entries", Required));
  }
};

// The answer of the one-shot solve; an "eigensystem" result has the same keys.
struct SolveResult {
  std::size_t dimension = 0;
  std::vector<double> eigenvalues;
  std::vector<double> residuals;
  std::size_t iterations = 0;
  // A solve that did not converge can still be reported as a result, so readers must check this
  // flag before relying on the eigenvalues. It starts as false, and the code that fills the record
  // has to set it on convergence.
  bool converged = false;
  // Present when eigenvectors were asked for.
  std::optional<ComplexBatch> eigenvectors;

  bool operator==(const SolveResult&) const = default;

 protected:
  // The six fields under the record name of T (SolveResult or the
  // eigensystem kind).
  template <class T>
  static constexpr auto fields_of(std::string_view name) {
    using namespace json;
    using S = SolveResult;
    // The member pointers name SolveResult while the record is built for T, which works because T
    // is SolveResult itself or derives from it. A field added here appears in both the one-shot
    // answer and the eigensystem kind, which keeps their keys identical.
    return record<T>(
        name, field<&S::dimension, Usize>("dimension", Required),
        field<&S::eigenvalues>("eigenvalues", Required), field<&S::residuals>("residuals", Required),
        field<&S::iterations, Usize>("iterations", Required), field<&S::converged>("converged", Required),
        field<&S::eigenvectors>("eigenvectors", Optional));
  }

 public:
  static constexpr auto json_fields() { return fields_of<SolveResult>("SolveResult"); }
};

struct EigensystemResult : SolveResult {
  // Hides the inherited json_fields(); without it this kind would be described as a SolveResult
  // record, under that type's name.
  static constexpr auto json_fields() { return fields_of<EigensystemResult>("CommandResult::Eigensystem"); }
};

using ModelResult = HandleDimensionResult<19>;

struct ArchiveResult {
  std::string path;
  // One entry per component, with its name, storage format and optional default coefficient; no
  // matrix elements are carried in this result.
  std::vector<ArchiveComponentResult> components;
  StringMap metadata;

  bool operator==(const ArchiveResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ArchiveResult;
    return record<S>("CommandResult::Archive", field<&S::path>("path", Required),
                     field<&S::components>("components", Required),
                     field<&S::metadata>("metadata", Required));
  }
};

// Has the same component and metadata lists as ArchiveResult, but names a handle and its dimension
// where that one names a path. The two tables are separate, so a change to the shared keys has to
// be made in both.
struct ArchivedModelResult {
  std::string handle;
  std::size_t dimension = 0;
  std::vector<ArchiveComponentResult> components;
  StringMap metadata;

  bool operator==(const ArchivedModelResult&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ArchivedModelResult;
    return record<S>("CommandResult::ArchivedModel", field<&S::handle>("handle", Required),
                     field<&S::dimension, Usize>("dimension", Required),
                     field<&S::components>("components", Required),
                     field<&S::metadata>("metadata", Required));
  }
};

using BasisPlanResult = HandleResult<22>;
using UserBasisResult = HandleDimensionResult<23>;
using ReleasedResult = HandleResult<24>;

// Tag "kind"; the 25 kinds in their fixed order.
struct CommandResult
    : std::variant<BasisResult, IntegersResult, OperatorResult, OperatorSummaryResult, VectorsResult,
                   MeasurementsResult, StatisticResult, DiagonalEnsembleResult, TimeGridResult,
                   FloquetAnalysisResult, LanczosResult, LanczosBasisResult, ThermalLanczosResult,
                   ExpmPlanResult, SubsystemAnalysisResult, TrajectoryResult, TransitionsResult,
                   ReductionsResult, EigensystemResult, ModelResult, ArchiveResult, ArchivedModelResult,
                   BasisPlanResult, UserBasisResult, ReleasedResult> {
  using variant::variant;
  // The inherited constructors let any of the result records be turned directly into a
  // CommandResult. A default-built one is not empty: it holds the first alternative, a BasisResult
  // with dimension 0, and would be tagged "basis". Comparison is that of std::variant, which looks
  // at the active index first and at the values only when the indexes match.
  static constexpr auto json_fields() {
    // Tags pair with the alternatives by position: index 0 is BasisResult and "basis", index 13 is
    // ExpmPlanResult and "expm_plan", index 24 is ReleasedResult and "released". A new kind must
    // go in at the same position in both lists, otherwise the kinds after it would be written
    // under their neighbour's name.
    return json::tagged_enum<CommandResult>(
        "CommandResult", "kind", "basis", "integers", "operator", "operator_summary", "vectors",
        "measurements", "statistic", "diagonal_ensemble", "time_grid", "floquet_analysis", "lanczos",
        "lanczos_basis", "thermal_lanczos", "expm_plan", "subsystem_analysis", "trajectory", "transitions",
        "reductions", "eigensystem", "model", "archive", "archived_model", "basis_plan", "user_basis",
        "released");
  }
};

// Ties the Kind numbers in the aliases to the real positions in the variant. Inserting a kind at
// index 5, for example, moves ExpmPlanResult to 14 and stops the build until the alias numbers and
// these indexes are updated; appending one after ReleasedResult disturbs nothing. The check
// compares types with positions and does not look at the tag strings.
static_assert(std::is_same_v<std::variant_alternative_t<13, CommandResult::variant>, ExpmPlanResult> &&
              std::is_same_v<std::variant_alternative_t<19, CommandResult::variant>, ModelResult> &&
              std::is_same_v<std::variant_alternative_t<22, CommandResult::variant>, BasisPlanResult> &&
              std::is_same_v<std::variant_alternative_t<23, CommandResult::variant>, UserBasisResult> &&
              std::is_same_v<std::variant_alternative_t<24, CommandResult::variant>, ReleasedResult>);

}  // namespace talvo::capi
