#pragma once

// Settings of the partial Hermitian eigensolver (SolverRequest with its
// TargetRequest) and of time evolution (EvolutionRequest). The readers fill
// the defaults; the solver and the evolution judge the values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/complex.hpp"
#include "json/record.hpp"
#include "solve/eigsh_options.hpp"

namespace talvo::capi {

inline constexpr std::array<std::string_view, 5> kUnitTargetNames = {
    "TargetRequest::SmallestAlgebraic", "TargetRequest::LargestAlgebraic", "TargetRequest::SmallestMagnitude",
    "TargetRequest::LargestMagnitude", "TargetRequest::BothEnds"};

// The five targets without fields, by their variant index.
template <std::size_t Index>
struct UnitTargetRequest {
  bool operator==(const UnitTargetRequest&) const = default;
  static constexpr auto json_fields() { return json::record<UnitTargetRequest>(kUnitTargetNames[Index]); }
};

// The k eigenvalues nearest `value`, by shift-invert.
struct ShiftTargetRequest {
  double value = 0.0;

  bool operator==(const ShiftTargetRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    return record<ShiftTargetRequest>("TargetRequest::Shift",
                                      field<&ShiftTargetRequest::value>("value", Required));
  }
};

// Tag "kind"; the variants match EigshTarget one to one.
struct TargetRequest : std::variant<UnitTargetRequest<0>, UnitTargetRequest<1>, UnitTargetRequest<2>,
                                    UnitTargetRequest<3>, UnitTargetRequest<4>, ShiftTargetRequest> {
  using variant::variant;
  static constexpr auto json_fields() {
    return json::tagged_enum<TargetRequest>("TargetRequest", "kind", "smallest_algebraic",
                                            "largest_algebraic", "smallest_magnitude", "largest_magnitude",
                                            "both_ends", "shift");
  }
};

struct SolverRequest {
  std::size_t eigenpairs = 0;
  TargetRequest target;
  // No value: the solver chooses the Krylov dimension and grows it.
  std::optional<std::size_t> krylov_dimension;
  double tolerance = 1e-10;
  std::size_t max_iterations = 1000;
  std::uint64_t seed = 0;
  bool eigenvectors = false;
  // No value: the start vector is drawn from `seed`.
  std::optional<std::vector<Complex>> initial_vector;

  bool operator==(const SolverRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SolverRequest;
    return record<S>("SolverRequest", field<&S::eigenpairs, Usize>("eigenpairs", Required),
                     field<&S::target>("target", Required),
                     field<&S::krylov_dimension, Usize>("krylov_dimension", Optional),
                     field<&S::tolerance>("tolerance", Default),
                     field<&S::max_iterations, Usize>("max_iterations", Default),
                     field<&S::seed, U64>("seed", Default), field<&S::eigenvectors>("eigenvectors", Default),
                     field<&S::initial_vector>("initial_vector", OptionalAtEnd, "v0"));
  }
};

// The solver settings of a request, copied unchanged (the start vector and
// the eigenvector flag stay with the request).
EigshOptions eigsh_options(const SolverRequest& request);

// Judges a request's solver settings before anything is built: the rules
// that need no operator dimension (EigshOptions::validate_settings, and the
// start vector's entries), or with the dimension `n` of an operator yet to
// be built, every rule the solver applies (with their texts and order).
void judge_solver_settings(const SolverRequest& request);
void judge_solver_settings(const SolverRequest& request, std::uint64_t n);

struct EvolutionRequest {
  std::vector<double> times;
  std::size_t krylov_dimension = 64;
  double tolerance = 1e-10;
  std::size_t max_substeps = 10000;
  bool imaginary_time = false;

  bool operator==(const EvolutionRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = EvolutionRequest;
    return record<S>("EvolutionRequest", field<&S::times>("times", Required),
                     field<&S::krylov_dimension, Usize>("krylov_dimension", Default),
                     field<&S::tolerance>("tolerance", Default),
                     field<&S::max_substeps, Usize>("max_substeps", Default),
                     field<&S::imaginary_time>("imaginary_time", Default));
  }
};

// Judges an evolution's controls before its operator is built or its
// states are copied (EvolutionOptions::validate). An empty batch passes:
// the commands answer it with an empty trajectory.
void judge_evolution_controls(const EvolutionRequest& request);

}  // namespace talvo::capi
