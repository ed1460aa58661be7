/*
 * Turns the text of a command into one typed record that the rest of the interface can dispatch
 * on. Each operation is a plain struct whose json_fields lists its members for the generic JSON
 * reader, and CommandRequest is a variant over those structs with the selector texts beside it.
 * The reader picks the alternative by selector and fills its members; the filled record then suits
 * the plan_command overload of its type. Handles are carried as text and not looked up here. A new
 * operation needs its record, alternative, alias, selector and field count together, and the
 * number 57 raised wherever it stands.
 */
#pragma once

// The command request: one JSON object whose "operation" names one of the
// operations below and whose other keys are that operation's fields (or an
// array: the operation, then the fields in declaration order). The variant
// index is the dispatch index of the command entry point, so the order of
// the alternatives, of the selector values and of the element counts below
// is part of the interface; the checks at the end of this file tie them
// together.
//
// Reading the 57-way variant is expensive to compile: it is instantiated
// once, in command_request.cpp, and other units use that instantiation.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capi/analysis_requests.hpp"
#include "capi/basis_request.hpp"
#include "capi/operator_expression_request.hpp"
#include "capi/solver_request.hpp"
#include "capi/string_enums.hpp"
#include "capi/term_requests.hpp"
#include "core/complex.hpp"
#include "json/record.hpp"

namespace talvo::capi {

// The records of the operations, in dispatch order. Defaults are the member
// initialisers; an operation judges the values when it runs.
namespace command {

// Index 0 of the variant, so a default-constructed CommandRequest holds this record.
struct DescribeBasis {
  BasisRequest basis;

  // Each record defaults its comparison, which goes member by member in declaration order. The ==
  // of std::variant needs it from its alternatives, so a record without it would stop two
  // CommandRequests from being compared. Where a record has a double member, a NaN in it makes the
  // record unequal even to its own copy.
  bool operator==(const DescribeBasis&) const = default;
  // Static and constexpr because the checks at the end of the header read the name and field count
  // at compile time, without an object. The order of the field calls follows the order of the
  // members in each record, and has to stay that way for the array form to match its description.
  static constexpr auto json_fields() {
    using namespace json;
    using S = DescribeBasis;
    // The member pointer is a template argument and the text beside it is the JSON key. The first
    // argument of record has to be "CommandRequest::" plus the struct's name, since names_variant
    // compares it with the selector. Required makes a missing key a failed read, Default keeps the
    // member's initialiser, and Optional leaves a std::optional empty.
    return record<S>("CommandRequest::DescribeBasis", field<&S::basis>("basis", Required));
  }
};

// Carries neither a basis nor a handle, so everything the operation needs to know about the
// states, their width included, has to come with the request.
struct BitwiseStates {
  BitwiseOperationRequest bitwise_operation;
  // The 0 is only what a default-constructed record holds. The key is required, so a record that
  // was read carries the caller's number. The same goes for krylov_dimension and for the required
  // members of FloquetTimeGrid.
  std::size_t width_bits = 0;
  // States are strings in these records, so the record itself puts no upper bound on their size;
  // turning them into integers is left to the operation.
  std::vector<std::string> left;
  // Empty when left out, as shifts is. Nothing in the record ties the length of either list to
  // that of left.
  std::vector<std::string> right;
  std::vector<std::size_t> shifts;

  bool operator==(const BitwiseStates&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = BitwiseStates;
    // width_bits and shifts name their reader, Usize and Seq<Usize>, as each std::size_t member of
    // these records does, alone, in a list or in an optional. A field without that second template
    // argument is read by whatever its member type selects. A new std::size_t member should follow
    // the same pattern.
    return record<S>("CommandRequest::BitwiseStates",
                     field<&S::bitwise_operation>("bitwise_operation", Required),
                     field<&S::width_bits, Usize>("width_bits", Required), field<&S::left>("left", Required),
                     field<&S::right>("right", Default), field<&S::shifts, Seq<Usize>>("shifts", Default));
  }
};

// The one-shot form: basis and terms travel in the request and no handle is involved.
// MaterializeModel is the counterpart for a model that is already registered.
struct Materialize {
  BasisRequest basis;
  std::vector<TermRequest> terms;
  // A std::optional rather than a plain vector, so that a request without a permutation stays
  // distinct from one with an empty list: the operation sees nullopt in the first case and a
  // vector of size 0 in the second.
  std::optional<std::vector<std::size_t>> site_permutation;
  // The same fallback, Csc, stands in each record with a format member. Changing it in one place
  // only would make the same missing key mean different formats in different operations.
  StorageFormat format = StorageFormat::Csc;
  // When the key is missing, the initialisers of ChecksRequest itself decide which checks apply;
  // this record adds nothing to them.
  ChecksRequest checks;

  bool operator==(const Materialize&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = Materialize;
    return record<S>("CommandRequest::Materialize", field<&S::basis>("basis", Required),
                     field<&S::terms>("terms", Required),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::format>("format", Default), field<&S::checks>("checks", Default));
  }
};

// Has no format and no solver, unlike Eigsh. Its fourth field is eigenvectors where Materialize
// and Eigsh have format, so an array request cannot be moved between these operations by changing
// the operation name alone.
struct Eigh {
  BasisRequest basis;
  std::vector<TermRequest> terms;
  std::optional<std::vector<std::size_t>> site_permutation;
  // Off unless the caller asks. A full set of eigenvectors for dimension n holds n times n numbers
  // beside n eigenvalues, for example 1,000,000 beside 1,000, so the answer grows a great deal
  // with this one flag.
  bool eigenvectors = false;
  ChecksRequest checks;

  bool operator==(const Eigh&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = Eigh;
    return record<S>("CommandRequest::Eigh", field<&S::basis>("basis", Required),
                     field<&S::terms>("terms", Required),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::eigenvectors>("eigenvectors", Default), field<&S::checks>("checks", Default));
  }
};

// The fields of Materialize with solver put in before checks. That moves checks from the fifth
// place to the sixth in the array form.
struct Eigsh {
  BasisRequest basis;
  std::vector<TermRequest> terms;
  std::optional<std::vector<std::size_t>> site_permutation;
  StorageFormat format = StorageFormat::Csc;
  // Required, while format and checks beside it have fallbacks: a request without a solver fails
  // to read instead of running with some default. EigshOperatorExpression and EigshModel keep the
  // same rule.
  SolverRequest solver;
  ChecksRequest checks;

  bool operator==(const Eigsh&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = Eigsh;
    return record<S>("CommandRequest::Eigsh", field<&S::basis>("basis", Required),
                     field<&S::terms>("terms", Required),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::format>("format", Default), field<&S::solver>("solver", Required),
                     field<&S::checks>("checks", Default));
  }
};

// Takes the same basis and terms as the one-shot records but no format, solver or eigenvector
// flag. Those choices come with the later commands that name the model by its handle.
struct CreateModel {
  BasisRequest basis;
  std::vector<TermRequest> terms;
  // May be left out and is then empty, while the terms key has to be present. In the array form it
  // takes the third place, where Materialize has site_permutation.
  std::vector<TermComponentRequest> components;
  std::optional<std::vector<std::size_t>> site_permutation;
  ChecksRequest checks;

  bool operator==(const CreateModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateModel;
    return record<S>("CommandRequest::CreateModel", field<&S::basis>("basis", Required),
                     field<&S::terms>("terms", Required), field<&S::components>("components", Default),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::checks>("checks", Default));
  }
};

// The one record without a required field. An object that holds only the operation therefore reads
// successfully, with no static operator, no components and no basis; whether that is acceptable
// has to be judged after reading.
struct CreateOperatorModel {
  std::optional<MatrixRequest> static_operator;
  std::vector<OperatorComponentRequest> components;
  // Optional here, where CreateModel requires it: a request may give its operators as matrices
  // without describing the basis they act in. Code that uses this record has to test it before
  // access.
  std::optional<BasisRequest> basis;
  std::optional<std::vector<std::size_t>> site_permutation;
  ChecksRequest checks;

  bool operator==(const CreateOperatorModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateOperatorModel;
    return record<S>("CommandRequest::CreateOperatorModel",
                     field<&S::static_operator>("static_operator", Optional),
                     field<&S::components>("components", Default), field<&S::basis>("basis", Optional),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::checks>("checks", Default));
  }
};

// Takes its blocks whole inside the request, whereas CreateBlockModel refers to existing objects
// by handle.
struct CreateProjectedBlockModel {
  std::vector<ProjectedBlockRequest> blocks;
  // The fallback belongs to the record, not to the key. A missing tolerance means 1e-10 here,
  // 1e-13 in LanczosOperator, and 2 to the power -53 in ExpmOperatorExpression and
  // CreateExpmAction, so the four cannot share one constant without changing results.
  double tolerance = 1e-10;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const CreateProjectedBlockModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateProjectedBlockModel;
    return record<S>("CommandRequest::CreateProjectedBlockModel", field<&S::blocks>("blocks", Required),
                     field<&S::tolerance>("tolerance", Default), field<&S::format>("format", Default));
  }
};

struct CreateBlockModel {
  // A vector keeps the caller's order and also keeps a handle that is given twice. Neither is
  // sorted out at this point.
  std::vector<std::string> handles;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const CreateBlockModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateBlockModel;
    return record<S>("CommandRequest::CreateBlockModel", field<&S::handles>("handles", Required),
                     field<&S::format>("format", Default));
  }
};

// The path is kept as the caller wrote it. Nothing in the record opens the file or looks whether
// it exists.
struct LoadOperatorArchive {
  std::string path;

  bool operator==(const LoadOperatorArchive&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LoadOperatorArchive;
    return record<S>("CommandRequest::LoadOperatorArchive", field<&S::path>("path", Required));
  }
};

// The basis plan meant here is an object that later commands name by plan_handle, namely
// ReduceStatesPlan, MaterializeBasisPlan, BraKetTermsPlan and ReleaseBasisPlan. It is not the
// CommandPlan that plan_command returns, although this record, like the others, has one of those
// too.
struct CreateBasisPlan {
  BasisRequest basis;
  std::optional<std::vector<std::size_t>> site_permutation;
  ChecksRequest checks;

  bool operator==(const CreateBasisPlan&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateBasisPlan;
    return record<S>("CommandRequest::CreateBasisPlan", field<&S::basis>("basis", Required),
                     field<&S::site_permutation, Seq<Usize>>("site_permutation", Optional),
                     field<&S::checks>("checks", Default));
  }
};

// Has the same shape as ReduceStatesModel but names its object by plan_handle instead of handle.
// In the array form, where keys do not appear, only the operation name tells the two apart.
struct ReduceStatesPlan {
  std::string plan_handle;
  std::vector<std::string> states;

  bool operator==(const ReduceStatesPlan&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReduceStatesPlan;
    return record<S>("CommandRequest::ReduceStatesPlan", field<&S::plan_handle>("plan_handle", Required),
                     field<&S::states>("states", Required));
  }
};

// Has the same single member as ReleaseBasisPlan and still needs its own type: the variant index,
// the selector and the plan_command overload are all chosen by type.
struct MaterializeBasisPlan {
  std::string plan_handle;

  bool operator==(const MaterializeBasisPlan&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MaterializeBasisPlan;
    return record<S>("CommandRequest::MaterializeBasisPlan", field<&S::plan_handle>("plan_handle", Required));
  }
};

// One of five release records, next to those for user bases, Lanczos decompositions, exponential
// actions and models. Each carries one handle, and their plans hold no memory.
struct ReleaseBasisPlan {
  std::string plan_handle;

  bool operator==(const ReleaseBasisPlan&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReleaseBasisPlan;
    return record<S>("CommandRequest::ReleaseBasisPlan", field<&S::plan_handle>("plan_handle", Required));
  }
};

// Carries kets but no bras, and has no basis field: the basis plan behind the handle is the only
// thing in the request that can supply one. BraKetTermsModel is the same request against a
// registered model.
struct BraKetTermsPlan {
  std::string plan_handle;
  std::vector<TermRequest> terms;
  std::vector<std::string> kets;

  bool operator==(const BraKetTermsPlan&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = BraKetTermsPlan;
    return record<S>("CommandRequest::BraKetTermsPlan", field<&S::plan_handle>("plan_handle", Required),
                     field<&S::terms>("terms", Required), field<&S::kets>("kets", Required));
  }
};

// There is no command record that creates a user basis. Registration goes through
// UserBasisRegistrationRequest, which has plan_command overloads of its own for 32-bit and 64-bit
// states, and only the release is a command.
struct ReleaseUserBasis {
  std::string user_basis_handle;

  bool operator==(const ReleaseUserBasis&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReleaseUserBasis;
    return record<S>("CommandRequest::ReleaseUserBasis",
                     field<&S::user_basis_handle>("user_basis_handle", Required));
  }
};

// Shows both forms at their shortest: the object {"operation": "describe_model", "handle": "h"}
// and the array ["describe_model", "h"] give the same record. The field count for it is 1, because
// the operation name is not counted.
struct DescribeModel {
  std::string handle;

  bool operator==(const DescribeModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = DescribeModel;
    return record<S>("CommandRequest::DescribeModel", field<&S::handle>("handle", Required));
  }
};

struct SaveOperatorArchive {
  std::string handle;
  std::string path;
  // std::less<> makes the lookup transparent, so a string_view or a literal can be searched for
  // without building a std::string. Iteration runs in sorted key order, not in the order of the
  // request. A key the caller did not give is simply absent, so a lookup has to handle the end
  // iterator.
  std::map<std::string, StorageFormat, std::less<>> formats;
  // Text pairs with the same sorted order and transparent lookup as formats. Left out, the map is
  // empty, which cannot be told apart from an empty object in the request.
  std::map<std::string, std::string, std::less<>> metadata;

  bool operator==(const SaveOperatorArchive&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SaveOperatorArchive;
    return record<S>("CommandRequest::SaveOperatorArchive", field<&S::handle>("handle", Required),
                     field<&S::path>("path", Required), field<&S::formats>("formats", Default),
                     field<&S::metadata>("metadata", Default));
  }
};

// The counterpart of Materialize for a registered model. The basis, terms and permutation are
// replaced by the handle, and checks has no place here; parameters is new and is
// default-constructed when left out.
struct MaterializeModel {
  std::string handle;
  StorageFormat format = StorageFormat::Csc;
  ParameterMap parameters;

  bool operator==(const MaterializeModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MaterializeModel;
    return record<S>("CommandRequest::MaterializeModel", field<&S::handle>("handle", Required),
                     field<&S::format>("format", Default), field<&S::parameters>("parameters", Default));
  }
};

// Its two fields equal those of CreateOperatorExpressionModel in type, order and fallback. A new
// option that concerns both has to be added to both records and to both entries of the count
// table.
struct EvaluateOperatorExpression {
  OperatorExpressionRequest expression;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const EvaluateOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EvaluateOperatorExpression;
    return record<S>("CommandRequest::EvaluateOperatorExpression",
                     field<&S::expression>("expression", Required), field<&S::format>("format", Default));
  }
};

// Shares its fields with EvaluateOperatorExpression. The type alone decides which plan_command
// overload and which handler index the request gets.
struct CreateOperatorExpressionModel {
  OperatorExpressionRequest expression;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const CreateOperatorExpressionModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateOperatorExpressionModel;
    return record<S>("CommandRequest::CreateOperatorExpressionModel",
                     field<&S::expression>("expression", Required), field<&S::format>("format", Default));
  }
};

// Only the expression and the vectors are given, both required. Unlike ApplyModel there is no
// action and no parameter map.
struct ApplyOperatorExpression {
  OperatorExpressionRequest expression;
  json::ComplexBatch vectors;

  bool operator==(const ApplyOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyOperatorExpression;
    return record<S>("CommandRequest::ApplyOperatorExpression", field<&S::expression>("expression", Required),
                     field<&S::vectors>("vectors", Required));
  }
};

// The smallest of the records that take an expression: no format, no vectors, no solver.
struct InspectOperatorExpression {
  OperatorExpressionRequest expression;

  bool operator==(const InspectOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = InspectOperatorExpression;
    return record<S>("CommandRequest::InspectOperatorExpression",
                     field<&S::expression>("expression", Required));
  }
};

// The one-request form of the exponential. CreateExpmAction and ApplyExpmAction split the same
// settings over two commands, with a model handle and parameters in place of the expression.
struct ExpmOperatorExpression {
  OperatorExpressionRequest expression;
  Complex coefficient;
  json::ComplexBatch vectors;
  // The fallbacks for max_degree, tolerance and max_substeps are repeated in CreateExpmAction.
  // Change them in both records, or two requests that leave the keys out will run with different
  // settings depending on which route the caller takes.
  std::size_t max_degree = 55;
  // A hexadecimal literal, so the value is an exact power of two: 2 to the power -53, about
  // 1.11e-16. That is half the gap between 1.0 and the next larger double.
  double tolerance = 0x1p-53;
  std::size_t max_substeps = 10000;
  // A missing count stays nullopt, so the operation can tell it from a given 0 or 1. No number is
  // put in its place here.
  std::optional<std::size_t> threads;

  bool operator==(const ExpmOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ExpmOperatorExpression;
    return record<S>("CommandRequest::ExpmOperatorExpression", field<&S::expression>("expression", Required),
                     field<&S::coefficient>("coefficient", Required), field<&S::vectors>("vectors", Required),
                     field<&S::max_degree, Usize>("max_degree", Default),
                     field<&S::tolerance>("tolerance", Default),
                     field<&S::max_substeps, Usize>("max_substeps", Default),
                     field<&S::threads, Usize>("threads", Optional));
  }
};

// As in Eigh, eigenvectors have to be asked for. The expression takes the place of basis, terms
// and permutation, and there is no checks field.
struct EighOperatorExpression {
  OperatorExpressionRequest expression;
  bool eigenvectors = false;

  bool operator==(const EighOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EighOperatorExpression;
    return record<S>("CommandRequest::EighOperatorExpression", field<&S::expression>("expression", Required),
                     field<&S::eigenvectors>("eigenvectors", Default));
  }
};

// Both format and solver are present as in Eigsh, but format comes second and solver third,
// directly after the expression.
struct EigshOperatorExpression {
  OperatorExpressionRequest expression;
  StorageFormat format = StorageFormat::Csc;
  SolverRequest solver;

  bool operator==(const EigshOperatorExpression&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EigshOperatorExpression;
    return record<S>("CommandRequest::EigshOperatorExpression", field<&S::expression>("expression", Required),
                     field<&S::format>("format", Default), field<&S::solver>("solver", Required));
  }
};

// Later commands refer to a decomposition by lanczos_handle instead of sending the expression and
// start vector again.
struct LanczosOperator {
  OperatorExpressionRequest expression;
  // A single vector of complex numbers, where the records that act on several vectors take a
  // ComplexBatch. Its length is not compared with the dimension of the expression here.
  std::vector<Complex> initial;
  // Required, so the 0 is never a silent fallback for a request that was read. A caller may still
  // send 0, and the record does not reject it.
  std::size_t krylov_dimension = 0;
  double tolerance = 1e-13;

  bool operator==(const LanczosOperator&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosOperator;
    return record<S>("CommandRequest::LanczosOperator", field<&S::expression>("expression", Required),
                     field<&S::initial>("initial", Required),
                     field<&S::krylov_dimension, Usize>("krylov_dimension", Required),
                     field<&S::tolerance>("tolerance", Default));
  }
};

// The coefficients have no link to the decomposition at this point; their number can only be
// compared with it once the handle has been looked up.
struct LanczosCombine {
  std::string lanczos_handle;
  std::vector<Complex> coefficients;

  bool operator==(const LanczosCombine&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosCombine;
    return record<S>("CommandRequest::LanczosCombine", field<&S::lanczos_handle>("lanczos_handle", Required),
                     field<&S::coefficients>("coefficients", Required));
  }
};

// Has one coefficient, where LanczosCombine has a list. No vector is sent either, since the
// decomposition behind the handle was made from a start vector of its own.
struct LanczosExponential {
  std::string lanczos_handle;
  Complex coefficient;

  bool operator==(const LanczosExponential&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosExponential;
    return record<S>("CommandRequest::LanczosExponential",
                     field<&S::lanczos_handle>("lanczos_handle", Required),
                     field<&S::coefficient>("coefficient", Required));
  }
};

// The spectral data can come from two places: a decomposition named by handle, or eigenvalues and
// eigenvectors sent with the request. All three members are optional, so reading also accepts a
// request with none of them or with a mixture, and the choice has to be made afterwards.
struct LanczosThermal {
  // The only field in these records marked OptionalAtEnd instead of Optional. Keep that marker
  // when editing the list, as the two are distinct to the reader.
  std::optional<std::string> lanczos_handle;
  ThermalLanczosMethodRequest method;
  // Left out: read from the decomposition under `lanczos_handle`.
  std::optional<std::vector<double>> eigenvalues;
  // Nested vectors of real numbers. The type permits rows of different lengths, so code that
  // treats this as a matrix cannot take a rectangular shape for granted from the type.
  std::optional<std::vector<std::vector<double>>> eigenvectors;
  // Required, and kept in the order given, repeated values included.
  std::vector<double> inverse_temperatures;
  std::vector<ThermalObservableRequest> observables;

  bool operator==(const LanczosThermal&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = LanczosThermal;
    return record<S>("CommandRequest::LanczosThermal",
                     field<&S::lanczos_handle>("lanczos_handle", OptionalAtEnd),
                     field<&S::method>("method", Required), field<&S::eigenvalues>("eigenvalues", Optional),
                     field<&S::eigenvectors>("eigenvectors", Optional),
                     field<&S::inverse_temperatures>("inverse_temperatures", Required),
                     field<&S::observables>("observables", Required));
  }
};

// Carries only the handle, so it has the same shape as ReleaseLanczos. A mistaken operation name
// between the two still reads without an error.
struct ExportLanczosBasis {
  std::string lanczos_handle;

  bool operator==(const ExportLanczosBasis&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ExportLanczosBasis;
    return record<S>("CommandRequest::ExportLanczosBasis",
                     field<&S::lanczos_handle>("lanczos_handle", Required));
  }
};

// Takes the same lanczos_handle key as the records that use a decomposition. Its plan holds
// nothing, so the memory check does not stand in the way of giving a decomposition up.
struct ReleaseLanczos {
  std::string lanczos_handle;

  bool operator==(const ReleaseLanczos&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReleaseLanczos;
    return record<S>("CommandRequest::ReleaseLanczos", field<&S::lanczos_handle>("lanczos_handle", Required));
  }
};

// Fixes the model, its parameters, the coefficient and the numerical limits once. ApplyExpmAction
// then needs only the handle and the vectors, so several batches can go through the same action
// without sending the settings again.
struct CreateExpmAction {
  std::string handle;
  ParameterMap parameters;
  Complex coefficient;
  std::size_t max_degree = 55;
  // Has to stay equal to the fallback in ExpmOperatorExpression, as do the 55 and the 10000 on
  // either side of it.
  double tolerance = 0x1p-53;
  std::size_t max_substeps = 10000;

  bool operator==(const CreateExpmAction&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = CreateExpmAction;
    return record<S>(
        "CommandRequest::CreateExpmAction", field<&S::handle>("handle", Required),
        field<&S::parameters>("parameters", Default), field<&S::coefficient>("coefficient", Required),
        field<&S::max_degree, Usize>("max_degree", Default), field<&S::tolerance>("tolerance", Default),
        field<&S::max_substeps, Usize>("max_substeps", Default));
  }
};

// The second half of the pair begun by CreateExpmAction. The thread count sits here and not in the
// creating record, so it can differ from one application to the next.
struct ApplyExpmAction {
  std::string expm_handle;
  json::ComplexBatch vectors;
  std::optional<std::size_t> threads;

  bool operator==(const ApplyExpmAction&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyExpmAction;
    return record<S>("CommandRequest::ApplyExpmAction", field<&S::expm_handle>("expm_handle", Required),
                     field<&S::vectors>("vectors", Required), field<&S::threads, Usize>("threads", Optional));
  }
};

// The key is expm_handle, not handle. In the object form, a request that sends handle lacks the
// required key and fails to read.
struct ReleaseExpmAction {
  std::string expm_handle;

  bool operator==(const ReleaseExpmAction&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReleaseExpmAction;
    return record<S>("CommandRequest::ReleaseExpmAction", field<&S::expm_handle>("expm_handle", Required));
  }
};

// The projector is sent as a matrix in the request. ProjectorModel and ApplyProjectorModel go the
// other way and name two models by handle.
struct ProjectOperatorModel {
  std::string handle;
  MatrixRequest projector;

  bool operator==(const ProjectOperatorModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ProjectOperatorModel;
    return record<S>("CommandRequest::ProjectOperatorModel", field<&S::handle>("handle", Required),
                     field<&S::projector>("projector", Required));
  }
};

// Combines a registered model with terms from the request. No basis is sent, so it has to come
// from what the handle refers to. Because the terms are new, checks is present here, while
// MaterializeModel has none.
struct MaterializeTermsModel {
  std::string handle;
  std::vector<TermRequest> terms;
  StorageFormat format = StorageFormat::Csc;
  ChecksRequest checks;

  bool operator==(const MaterializeTermsModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MaterializeTermsModel;
    return record<S>("CommandRequest::MaterializeTermsModel", field<&S::handle>("handle", Required),
                     field<&S::terms>("terms", Required), field<&S::format>("format", Default),
                     field<&S::checks>("checks", Default));
  }
};

// Selects one component by its name. An unknown name reads like any other text and can only be
// found out against the model.
struct MaterializeComponentModel {
  std::string handle;
  std::string name;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const MaterializeComponentModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MaterializeComponentModel;
    return record<S>("CommandRequest::MaterializeComponentModel", field<&S::handle>("handle", Required),
                     field<&S::name>("name", Required), field<&S::format>("format", Default));
  }
};

// vectors is required, while action and parameters fall back to Normal and to a
// default-constructed map. The shortest request is therefore a handle and a batch.
struct ApplyModel {
  std::string handle;
  json::ComplexBatch vectors;
  OperatorActionRequest action = OperatorActionRequest::Normal;
  ParameterMap parameters;

  bool operator==(const ApplyModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyModel;
    return record<S>("CommandRequest::ApplyModel", field<&S::handle>("handle", Required),
                     field<&S::vectors>("vectors", Required), field<&S::action>("action", Default),
                     field<&S::parameters>("parameters", Default));
  }
};

// Left and right vectors are two separate required batches. The record does not compare their
// counts or lengths, neither with each other nor with the model, and this holds for both values of
// diagonal.
struct MatrixElementsModel {
  std::string handle;
  json::ComplexBatch left_vectors;
  json::ComplexBatch right_vectors;
  bool diagonal = false;
  ParameterMap parameters;

  bool operator==(const MatrixElementsModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixElementsModel;
    return record<S>("CommandRequest::MatrixElementsModel", field<&S::handle>("handle", Required),
                     field<&S::left_vectors>("left_vectors", Required),
                     field<&S::right_vectors>("right_vectors", Required),
                     field<&S::diagonal>("diagonal", Default), field<&S::parameters>("parameters", Default));
  }
};

// measurement and samples are both required, so one kind of measurement is stated once and applies
// to the whole list of samples in the request.
struct MeasureModel {
  std::string handle;
  MeasurementRequest measurement;
  std::vector<MeasurementSampleRequest> samples;

  bool operator==(const MeasureModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MeasureModel;
    return record<S>("CommandRequest::MeasureModel", field<&S::handle>("handle", Required),
                     field<&S::measurement>("measurement", Required),
                     field<&S::samples>("samples", Required));
  }
};

// Works on numbers alone, without a handle or an expression. The values arrive in the caller's
// order and are not sorted by reading.
struct MeanLevelSpacing {
  std::vector<double> eigenvalues;

  bool operator==(const MeanLevelSpacing&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MeanLevelSpacing;
    return record<S>("CommandRequest::MeanLevelSpacing", field<&S::eigenvalues>("eigenvalues", Required));
  }
};

// Takes the spectrum from the request, not from a model. eigenvalues is a plain list and
// eigenvectors a batch, and nothing in the record makes their counts agree.
struct AnalyzeDiagonalEnsemble {
  std::vector<double> eigenvalues;
  json::ComplexBatch eigenvectors;
  DiagonalEnsembleInputRequest input;
  // Empty when the caller wants no observable; the operation has to test it before use.
  std::optional<OperatorExpressionRequest> observable;
  // A missing key becomes 1.0 and then looks the same as a given 1.0. The renyi_order of
  // AnalyzeSubsystemModel behaves differently: there a missing key stays visible as nullopt.
  double alpha = 1.0;
  bool reconstruct_density = false;

  bool operator==(const AnalyzeDiagonalEnsemble&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = AnalyzeDiagonalEnsemble;
    return record<S>("CommandRequest::AnalyzeDiagonalEnsemble",
                     field<&S::eigenvalues>("eigenvalues", Required),
                     field<&S::eigenvectors>("eigenvectors", Required), field<&S::input>("input", Required),
                     field<&S::observable>("observable", Optional), field<&S::alpha>("alpha", Default),
                     field<&S::reconstruct_density>("reconstruct_density", Default));
  }
};

// Period, constant cycles and points per cycle have to be given, and only the ramps have a real
// fallback, 0 cycles each. With constant_cycles 10 and no ramp keys the cycle counts add up to 0 +
// 10 + 0 = 10.
struct FloquetTimeGrid {
  double period = 0.0;
  std::size_t constant_cycles = 0;
  std::size_t points_per_cycle = 0;
  std::size_t ramp_up_cycles = 0;
  std::size_t ramp_down_cycles = 0;

  bool operator==(const FloquetTimeGrid&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = FloquetTimeGrid;
    return record<S>("CommandRequest::FloquetTimeGrid", field<&S::period>("period", Required),
                     field<&S::constant_cycles, Usize>("constant_cycles", Required),
                     field<&S::points_per_cycle, Usize>("points_per_cycle", Required),
                     field<&S::ramp_up_cycles, Usize>("ramp_up_cycles", Default),
                     field<&S::ramp_down_cycles, Usize>("ramp_down_cycles", Default));
  }
};

// The period may be left out here and is then nullopt, while AnalyzeFloquetUnitary requires it.
// Code shared by the two has to deal with the missing case only for this record.
struct AnalyzeFloquet {
  std::vector<FloquetStepRequest> steps;
  std::optional<double> period;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const AnalyzeFloquet&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = AnalyzeFloquet;
    return record<S>("CommandRequest::AnalyzeFloquet", field<&S::steps>("steps", Required),
                     field<&S::period>("period", Optional), field<&S::format>("format", Default));
  }
};

// Starts from a matrix given in the request instead of a list of steps. The 0.0 for period is
// replaced on every successful read, because the key is required.
struct AnalyzeFloquetUnitary {
  MatrixRequest unitary;
  double period = 0.0;
  StorageFormat format = StorageFormat::Csc;

  bool operator==(const AnalyzeFloquetUnitary&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = AnalyzeFloquetUnitary;
    return record<S>("CommandRequest::AnalyzeFloquetUnitary", field<&S::unitary>("unitary", Required),
                     field<&S::period>("period", Required), field<&S::format>("format", Default));
  }
};

// The longest record, with nine fields. Of these, embedding, fermionic, noncommuting_groups and
// renyi_order may be left out; the other five have to be present.
struct AnalyzeSubsystemModel {
  std::string handle;
  // A second handle beside handle, as in ProjectorModel and ApplyProjectorModel. Both are plain
  // text of the same type, so swapping them in the array form reads without an error.
  std::string parent_handle;
  bool embedding = false;
  std::vector<std::size_t> local_dimensions;
  // Held apart from local_dimensions, and reading does not compare the two. A site index beyond
  // the end of local_dimensions, or one given twice, is still present in this list afterwards.
  std::vector<std::size_t> retained_sites;
  bool fermionic = false;
  std::vector<NoncommutingGroupRequest> noncommuting_groups;
  std::vector<SubsystemSampleRequest> samples;
  // Without the key this stays nullopt, so the operation can tell a caller who chose an order from
  // one who did not.
  std::optional<double> renyi_order;

  bool operator==(const AnalyzeSubsystemModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = AnalyzeSubsystemModel;
    return record<S>(
        "CommandRequest::AnalyzeSubsystemModel", field<&S::handle>("handle", Required),
        field<&S::parent_handle>("parent_handle", Required), field<&S::embedding>("embedding", Default),
        field<&S::local_dimensions, Seq<Usize>>("local_dimensions", Required),
        field<&S::retained_sites, Seq<Usize>>("retained_sites", Required),
        field<&S::fermionic>("fermionic", Default),
        field<&S::noncommuting_groups>("noncommuting_groups", Default),
        field<&S::samples>("samples", Required), field<&S::renyi_order>("renyi_order", Optional));
  }
};

// The terms come with the request and the model supplies the rest, as in MaterializeTermsModel,
// but the result format is replaced by vectors and an action. There is no parameters field, unlike
// ApplyModel.
struct ApplyTermsModel {
  std::string handle;
  std::vector<TermRequest> terms;
  json::ComplexBatch vectors;
  OperatorActionRequest action = OperatorActionRequest::Normal;

  bool operator==(const ApplyTermsModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyTermsModel;
    return record<S>("CommandRequest::ApplyTermsModel", field<&S::handle>("handle", Required),
                     field<&S::terms>("terms", Required), field<&S::vectors>("vectors", Required),
                     field<&S::action>("action", Default));
  }
};

// The same request as BraKetTermsPlan with handle in place of plan_handle. A change to the terms
// or kets of one usually has to be made in the other.
struct BraKetTermsModel {
  std::string handle;
  std::vector<TermRequest> terms;
  std::vector<std::string> kets;

  bool operator==(const BraKetTermsModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = BraKetTermsModel;
    return record<S>("CommandRequest::BraKetTermsModel", field<&S::handle>("handle", Required),
                     field<&S::terms>("terms", Required), field<&S::kets>("kets", Required));
  }
};

// The states are text, as in ReduceStatesPlan and BitwiseStates, and the handle names a registered
// model instead of a basis plan.
struct ReduceStatesModel {
  std::string handle;
  std::vector<std::string> states;

  bool operator==(const ReduceStatesModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReduceStatesModel;
    return record<S>("CommandRequest::ReduceStatesModel", field<&S::handle>("handle", Required),
                     field<&S::states>("states", Required));
  }
};

// Its three fields open ApplyProjectorModel too, in the same order and with the same fallback for
// embedding, so both describe the pair of models in the same way.
struct ProjectorModel {
  std::string handle;
  std::string parent_handle;
  bool embedding = false;

  bool operator==(const ProjectorModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ProjectorModel;
    return record<S>("CommandRequest::ProjectorModel", field<&S::handle>("handle", Required),
                     field<&S::parent_handle>("parent_handle", Required),
                     field<&S::embedding>("embedding", Default));
  }
};

struct ApplyProjectorModel {
  std::string handle;
  std::string parent_handle;
  bool embedding = false;
  json::ComplexBatch vectors;
  // Uses an enum of its own with Lift as the fallback, not the OperatorActionRequest with Normal
  // of ApplyModel and ApplyTermsModel. The JSON key is action in all three.
  ProjectorActionRequest action = ProjectorActionRequest::Lift;

  bool operator==(const ApplyProjectorModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyProjectorModel;
    return record<S>("CommandRequest::ApplyProjectorModel", field<&S::handle>("handle", Required),
                     field<&S::parent_handle>("parent_handle", Required),
                     field<&S::embedding>("embedding", Default), field<&S::vectors>("vectors", Required),
                     field<&S::action>("action", Default));
  }
};

// Names its models source_handle and target_handle, so the direction is part of the request. There
// is no action field, and all four fields are required.
struct ApplyTermsBetweenModels {
  std::string source_handle;
  std::string target_handle;
  std::vector<TermRequest> terms;
  json::ComplexBatch vectors;

  bool operator==(const ApplyTermsBetweenModels&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ApplyTermsBetweenModels;
    return record<S>("CommandRequest::ApplyTermsBetweenModels",
                     field<&S::source_handle>("source_handle", Required),
                     field<&S::target_handle>("target_handle", Required), field<&S::terms>("terms", Required),
                     field<&S::vectors>("vectors", Required));
  }
};

// The counterpart of Eigh for a registered model. It is also why names_variant has to compare
// whole names: "Eigh" is a prefix of "EighModel".
struct EighModel {
  std::string handle;
  bool eigenvectors = false;
  ParameterMap parameters;

  bool operator==(const EighModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EighModel;
    return record<S>("CommandRequest::EighModel", field<&S::handle>("handle", Required),
                     field<&S::eigenvectors>("eigenvectors", Default),
                     field<&S::parameters>("parameters", Default));
  }
};

// As in the other eigsh records the solver has to be given. parameters stands last here and is
// default-constructed when missing.
struct EigshModel {
  std::string handle;
  StorageFormat format = StorageFormat::Csc;
  SolverRequest solver;
  ParameterMap parameters;

  bool operator==(const EigshModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EigshModel;
    return record<S>("CommandRequest::EigshModel", field<&S::handle>("handle", Required),
                     field<&S::format>("format", Default), field<&S::solver>("solver", Required),
                     field<&S::parameters>("parameters", Default));
  }
};

// Start vectors and evolution settings are both required. Only parameters may be left out, and a
// driven evolution has a separate request type, DriveEvolutionRequest, with its own plan_command
// overload.
struct EvolveModel {
  std::string handle;
  json::ComplexBatch vectors;
  EvolutionRequest evolution;
  ParameterMap parameters;

  bool operator==(const EvolveModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EvolveModel;
    return record<S>("CommandRequest::EvolveModel", field<&S::handle>("handle", Required),
                     field<&S::vectors>("vectors", Required), field<&S::evolution>("evolution", Required),
                     field<&S::parameters>("parameters", Default));
  }
};

// The last alternative, with index 56. An operation added after it gets index 57 and leaves the
// existing indices alone, whereas one put in further up shifts all those behind it.
struct ReleaseModel {
  std::string handle;

  bool operator==(const ReleaseModel&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ReleaseModel;
    return record<S>("CommandRequest::ReleaseModel", field<&S::handle>("handle", Required));
  }
};

}  // namespace command

// A struct derived from the variant, not an alias for it, because the reader needs a place for the
// static json_fields with the selectors. The inherited constructors let a record convert to a
// request directly. The aliases below only make each record reachable as CommandRequest::Name;
// they add no types, and their order has no effect.
struct CommandRequest
    : std::variant<
          command::DescribeBasis, command::BitwiseStates, command::Materialize, command::Eigh, command::Eigsh,
          command::CreateModel, command::CreateOperatorModel, command::CreateProjectedBlockModel,
          command::CreateBlockModel, command::LoadOperatorArchive, command::CreateBasisPlan,
          command::ReduceStatesPlan, command::MaterializeBasisPlan, command::ReleaseBasisPlan,
          command::BraKetTermsPlan, command::ReleaseUserBasis, command::DescribeModel,
          command::SaveOperatorArchive, command::MaterializeModel, command::EvaluateOperatorExpression,
          command::CreateOperatorExpressionModel, command::ApplyOperatorExpression,
          command::InspectOperatorExpression, command::ExpmOperatorExpression,
          command::EighOperatorExpression, command::EigshOperatorExpression, command::LanczosOperator,
          command::LanczosCombine, command::LanczosExponential, command::LanczosThermal,
          command::ExportLanczosBasis, command::ReleaseLanczos, command::CreateExpmAction,
          command::ApplyExpmAction, command::ReleaseExpmAction, command::ProjectOperatorModel,
          command::MaterializeTermsModel, command::MaterializeComponentModel, command::ApplyModel,
          command::MatrixElementsModel, command::MeasureModel, command::MeanLevelSpacing,
          command::AnalyzeDiagonalEnsemble, command::FloquetTimeGrid, command::AnalyzeFloquet,
          command::AnalyzeFloquetUnitary, command::AnalyzeSubsystemModel, command::ApplyTermsModel,
          command::BraKetTermsModel, command::ReduceStatesModel, command::ProjectorModel,
          command::ApplyProjectorModel, command::ApplyTermsBetweenModels, command::EighModel,
          command::EigshModel, command::EvolveModel, command::ReleaseModel> {
  using variant::variant;
  using DescribeBasis = command::DescribeBasis;
  using BitwiseStates = command::BitwiseStates;
  using Materialize = command::Materialize;
  using Eigh = command::Eigh;
  using Eigsh = command::Eigsh;
  using CreateModel = command::CreateModel;
  using CreateOperatorModel = command::CreateOperatorModel;
  using CreateProjectedBlockModel = command::CreateProjectedBlockModel;
  using CreateBlockModel = command::CreateBlockModel;
  using LoadOperatorArchive = command::LoadOperatorArchive;
  using CreateBasisPlan = command::CreateBasisPlan;
  using ReduceStatesPlan = command::ReduceStatesPlan;
  using MaterializeBasisPlan = command::MaterializeBasisPlan;
  using ReleaseBasisPlan = command::ReleaseBasisPlan;
  using BraKetTermsPlan = command::BraKetTermsPlan;
  using ReleaseUserBasis = command::ReleaseUserBasis;
  using DescribeModel = command::DescribeModel;
  using SaveOperatorArchive = command::SaveOperatorArchive;
  using MaterializeModel = command::MaterializeModel;
  using EvaluateOperatorExpression = command::EvaluateOperatorExpression;
  using CreateOperatorExpressionModel = command::CreateOperatorExpressionModel;
  using ApplyOperatorExpression = command::ApplyOperatorExpression;
  using InspectOperatorExpression = command::InspectOperatorExpression;
  using ExpmOperatorExpression = command::ExpmOperatorExpression;
  using EighOperatorExpression = command::EighOperatorExpression;
  using EigshOperatorExpression = command::EigshOperatorExpression;
  using LanczosOperator = command::LanczosOperator;
  using LanczosCombine = command::LanczosCombine;
  using LanczosExponential = command::LanczosExponential;
  using LanczosThermal = command::LanczosThermal;
  using ExportLanczosBasis = command::ExportLanczosBasis;
  using ReleaseLanczos = command::ReleaseLanczos;
  using CreateExpmAction = command::CreateExpmAction;
  using ApplyExpmAction = command::ApplyExpmAction;
  using ReleaseExpmAction = command::ReleaseExpmAction;
  using ProjectOperatorModel = command::ProjectOperatorModel;
  using MaterializeTermsModel = command::MaterializeTermsModel;
  using MaterializeComponentModel = command::MaterializeComponentModel;
  using ApplyModel = command::ApplyModel;
  using MatrixElementsModel = command::MatrixElementsModel;
  using MeasureModel = command::MeasureModel;
  using MeanLevelSpacing = command::MeanLevelSpacing;
  using AnalyzeDiagonalEnsemble = command::AnalyzeDiagonalEnsemble;
  using FloquetTimeGrid = command::FloquetTimeGrid;
  using AnalyzeFloquet = command::AnalyzeFloquet;
  using AnalyzeFloquetUnitary = command::AnalyzeFloquetUnitary;
  using AnalyzeSubsystemModel = command::AnalyzeSubsystemModel;
  using ApplyTermsModel = command::ApplyTermsModel;
  using BraKetTermsModel = command::BraKetTermsModel;
  using ReduceStatesModel = command::ReduceStatesModel;
  using ProjectorModel = command::ProjectorModel;
  using ApplyProjectorModel = command::ApplyProjectorModel;
  using ApplyTermsBetweenModels = command::ApplyTermsBetweenModels;
  using EighModel = command::EighModel;
  using EigshModel = command::EigshModel;
  using EvolveModel = command::EvolveModel;
  using ReleaseModel = command::ReleaseModel;

  static constexpr auto json_fields() {
    // The selector at position i belongs to alternative i, so "describe_basis" stands for index 0
    // and "release_model" for index 56. The texts are matched to the record names at compile time,
    // which catches a misspelt or misplaced selector.
    return json::tagged_enum<CommandRequest>(
        "CommandRequest", "operation", "describe_basis", "bitwise_states", "materialize", "eigh", "eigsh",
        "create_model", "create_operator_model", "create_projected_block_model", "create_block_model",
        "load_operator_archive", "create_basis_plan", "reduce_states_plan", "materialize_basis_plan",
        "release_basis_plan", "bra_ket_terms_plan", "release_user_basis", "describe_model",
        "save_operator_archive", "materialize_model", "evaluate_operator_expression",
        "create_operator_expression_model", "apply_operator_expression", "inspect_operator_expression",
        "expm_operator_expression", "eigh_operator_expression", "eigsh_operator_expression",
        "lanczos_operator", "lanczos_combine", "lanczos_exponential", "lanczos_thermal",
        "export_lanczos_basis", "release_lanczos", "create_expm_action", "apply_expm_action",
        "release_expm_action", "project_operator_model", "materialize_terms_model",
        "materialize_component_model", "apply_model", "matrix_elements_model", "measure_model",
        "mean_level_spacing", "analyze_diagonal_ensemble", "floquet_time_grid", "analyze_floquet",
        "analyze_floquet_unitary", "analyze_subsystem_model", "apply_terms_model", "bra_ket_terms_model",
        "reduce_states_model", "projector_model", "apply_projector_model", "apply_terms_between_models",
        "eigh_model", "eigsh_model", "evolve_model", "release_model");
  }
};

// The number of fields of each operation (the length of its array form), in
// dispatch order.
inline constexpr std::array<std::size_t, 57> kCommandFieldCounts = {
    1, 5, 5, 5, 6, 5, 5, 3, 2, 1, 3, 2, 1, 1, 3, 1, 1, 4, 3, 2, 2, 2, 1, 7, 2, 3, 4, 2, 2,
    6, 1, 1, 6, 3, 1, 2, 4, 3, 4, 5, 3, 1, 6, 5, 3, 3, 9, 4, 3, 2, 3, 5, 4, 3, 4, 4, 1};

namespace detail {

// True when `type_name` is "CommandRequest::" followed by `selector` in
// upper camel case ("release_model" -> "CommandRequest::ReleaseModel").
constexpr bool names_variant(std::string_view selector, std::string_view type_name) {
  // Walks the selector once, with j as the position reached in the type name. For "eigh_model" the
  // first four letters match "Eigh", the underscore moves nothing in the name, and the m is then
  // expected as a capital, which gives "EighModel" and j = 9.
  constexpr std::string_view prefix = "CommandRequest::";
  // substr shortens the count to what is there, so a name shorter than the prefix gives a shorter
  // piece, compares unequal and returns false instead of throwing.
  if (type_name.substr(0, prefix.size()) != prefix) return false;
  type_name.remove_prefix(prefix.size());
  std::size_t j = 0;
  // Starts as true so that the first letter is expected as a capital, just like a letter after an
  // underscore.
  bool upper = true;
  for (const char c : selector) {
    // An underscore has no counterpart in the type name, so j stays where it is.
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are raised; a digit after an underscore is compared as it is. The sum is of type
    // int, hence the cast: for r it is 114 - 97 + 65 = 82, which is R.
    const char expected = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // The bounds test comes first, so type_name[j] is never read past the end. With selector
    // "eigh_model" and the name "Eigh" left after the prefix, the m meets j = 4 and size 4 and the
    // result is false.
    if (j >= type_name.size() || type_name[j] != expected) return false;
    ++j;
    upper = false;
  }
  // Rejects a type name that goes on after the selector has ended: "eigh" against "EighModel"
  // leaves j at 4 of 9 characters.
  return j == type_name.size();
}

// Takes the indices as a pack, because a variant alternative can only be named by a compile-time
// index and an ordinary loop cannot provide one.
template <std::size_t... I>
constexpr bool command_table_agrees(std::index_sequence<I...>) {
  constexpr auto tagged = CommandRequest::json_fields();
  // Folds over all indices with &&, so one wrong entry makes the whole result false. At index 23,
  // for example, "expm_operator_expression" has to match the name in ExpmOperatorExpression, and
  // that record's seven fields have to equal the 7 in kCommandFieldCounts.
  return ((names_variant(tagged.selectors[I],
                         std::variant_alternative_t<I, CommandRequest::variant>::json_fields().name) &&
           std::variant_alternative_t<I, CommandRequest::variant>::json_fields().count ==
               kCommandFieldCounts[I]) &&
          ...);
}

}  // namespace detail

// Names the base through CommandRequest::variant because the standard specialises variant_size and
// variant_alternative for std::variant itself, not for classes derived from it.
static_assert(std::variant_size_v<CommandRequest::variant> == 57);
// A count missing at the end of the table would be filled with 0, and as no record has zero
// fields, that fails here too. The lists are compared only with each other: moving an operation in
// all three at once still compiles but changes its dispatch index.
static_assert(detail::command_table_agrees(std::make_index_sequence<57>{}),
              "selector values, variant records and field counts disagree");

// Reads a command request text; a failure throws
// TalvoError::invalid_options(error_prefix + reader error text).
CommandRequest read_command_request(std::string_view text, std::string_view error_prefix);

}  // namespace talvo::capi

// Stops units that include this header from instantiating the reader themselves; they link to the
// definition in command_request.cpp. It stands after the namespace is closed because the template
// belongs to talvo::json, and an explicit instantiation has to be declared in a namespace that
// encloses it.
extern template talvo::capi::CommandRequest talvo::json::read_request<talvo::capi::CommandRequest>(
    std::string_view, std::string_view);
