#pragma once

// Inputs of the analysis commands: measurement and subsystem samples, groups
// of noncommuting sites, the initial condition of a diagonal ensemble,
// thermal observables and the steps of a periodic drive. A density matrix
// of dimension n is a complex vector of n * n entries, row by row.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capi/operator_expression_request.hpp"
#include "capi/term_requests.hpp"
#include "json/record.hpp"

namespace talvo::capi {

inline constexpr std::array<std::string_view, 2> kMeasurementSampleNames = {
    "MeasurementSampleRequest::Pure", "MeasurementSampleRequest::Density"};

// Variant 0 a state, variant 1 a density matrix, with the parameters at
// which the model's operator is built for this sample.
template <std::size_t Index>
struct MeasurementSample {
  std::vector<Complex> values;
  ParameterMap parameters;

  bool operator==(const MeasurementSample&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<MeasurementSample>(kMeasurementSampleNames[Index],
                                     field<&MeasurementSample::values>("values", Required),
                                     field<&MeasurementSample::parameters>("parameters", Default));
  }
};

struct MeasurementSampleRequest : std::variant<MeasurementSample<0>, MeasurementSample<1>> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::tagged_enum<MeasurementSampleRequest>("MeasurementSampleRequest", "kind", "pure", "density");
  }
};

inline constexpr std::array<std::string_view, 2> kSubsystemSampleNames = {"SubsystemSampleRequest::Pure",
                                                                          "SubsystemSampleRequest::Density"};

// Variant 0 a state of the source model, variant 1 a density matrix.
template <std::size_t Index>
struct SubsystemSample {
  std::vector<Complex> values;

  bool operator==(const SubsystemSample&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<SubsystemSample>(kSubsystemSampleNames[Index],
                                   field<&SubsystemSample::values>("values", Required));
  }
};

struct SubsystemSampleRequest : std::variant<SubsystemSample<0>, SubsystemSample<1>> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::tagged_enum<SubsystemSampleRequest>("SubsystemSampleRequest", "kind", "pure", "density");
  }
};

// A group of sites whose exchange carries `phase` (object form only).
struct NoncommutingGroupWithPhase {
  std::vector<std::size_t> sites;
  Complex phase;

  bool operator==(const NoncommutingGroupWithPhase&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = NoncommutingGroupWithPhase;
    return record<S>("NoncommutingGroupRequest::WithPhase", field<&S::sites, Seq<Usize>>("sites", Required),
                     field<&S::phase>("phase", Required))
        .without_array_form();
  }
};

// Untagged: a plain array of sites (exchange phase -1), else the object
// with sites and phase.
struct NoncommutingGroupRequest : std::variant<std::vector<std::size_t>, NoncommutingGroupWithPhase> {
  using variant::variant;
  static constexpr auto json_fields() {
    using namespace json;
    return untagged_enum<NoncommutingGroupRequest, Seq<Usize>, DefaultShape<NoncommutingGroupWithPhase>>(
        "NoncommutingGroupRequest");
  }
};

// One initial state.
struct PureEnsembleInput {
  std::vector<Complex> values;
  bool operator==(const PureEnsembleInput&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<PureEnsembleInput>("DiagonalEnsembleInputRequest::Pure",
                                     field<&PureEnsembleInput::values>("values", Required));
  }
};

// Several initial states, one probability column each.
struct PureColumnsEnsembleInput {
  json::ComplexBatch vectors;
  bool operator==(const PureColumnsEnsembleInput&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<PureColumnsEnsembleInput>("DiagonalEnsembleInputRequest::PureColumns",
                                            field<&PureColumnsEnsembleInput::vectors>("vectors", Required));
  }
};

// An initial density matrix.
struct DensityEnsembleInput {
  std::vector<Complex> values;
  bool operator==(const DensityEnsembleInput&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<DensityEnsembleInput>("DiagonalEnsembleInputRequest::Density",
                                        field<&DensityEnsembleInput::values>("values", Required));
  }
};

// Probability columns given directly, one weight per eigenvalue.
struct ProbabilitiesEnsembleInput {
  std::vector<std::vector<double>> columns;
  bool operator==(const ProbabilitiesEnsembleInput&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<ProbabilitiesEnsembleInput>(
        "DiagonalEnsembleInputRequest::Probabilities",
        field<&ProbabilitiesEnsembleInput::columns>("columns", Required));
  }
};

struct DiagonalEnsembleInputRequest : std::variant<PureEnsembleInput, PureColumnsEnsembleInput,
                                                   DensityEnsembleInput, ProbabilitiesEnsembleInput> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::tagged_enum<DiagonalEnsembleInputRequest>("DiagonalEnsembleInputRequest", "kind", "pure",
                                                           "pure_columns", "density", "probabilities");
  }
};

// An observable of a thermal Lanczos evaluation: an expression to project,
// or its matrix elements in the Lanczos basis already projected.
struct ThermalObservableRequest {
  std::string name;
  std::optional<OperatorExpressionRequest> expression;
  std::vector<Complex> matrix_elements;

  bool operator==(const ThermalObservableRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ThermalObservableRequest;
    return record<S>("ThermalObservableRequest", field<&S::name>("name", Required),
                     field<&S::expression>("expression", OptionalAtEnd),
                     field<&S::matrix_elements>("matrix_elements", Default));
  }
};

// One step of a drive: a Hamiltonian acting for `duration`.
struct FloquetStepRequest {
  OperatorExpressionRequest expression;
  double duration = 0.0;

  bool operator==(const FloquetStepRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = FloquetStepRequest;
    return record<S>("FloquetStepRequest", field<&S::expression>("expression", Required),
                     field<&S::duration>("duration", Required));
  }
};

}  // namespace talvo::capi
