#pragma once

// The requests of the exports other than the command: the one-shot solve,
// the driven evolution and the two user-basis registrations (32-bit and
// 64-bit states), read while walking the request text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "capi/basis_request.hpp"
#include "capi/solver_request.hpp"
#include "capi/string_enums.hpp"
#include "capi/term_requests.hpp"
#include "json/record.hpp"

namespace talvo::capi {

struct SolveRequest {
  BasisRequest basis;
  std::vector<TermRequest> terms;
  StorageFormat format = StorageFormat::Csc;
  SolverRequest solver;

  bool operator==(const SolveRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = SolveRequest;
    return record<S>("SolveRequest", field<&S::basis>("basis", Required), field<&S::terms>("terms", Required),
                     field<&S::format>("format", Default), field<&S::solver>("solver", Required));
  }
};

struct DriveEvolutionRequest {
  std::string handle;
  // The model's component names, in the order the drive writes coefficients.
  std::vector<std::string> component_names;
  json::ComplexBatch vectors;
  double initial_time = 0.0;
  EvolutionRequest evolution;

  bool operator==(const DriveEvolutionRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = DriveEvolutionRequest;
    return record<S>(
        "DriveEvolutionRequest", field<&S::handle>("handle", Required),
        field<&S::component_names>("component_names", Required), field<&S::vectors>("vectors", Required),
        field<&S::initial_time>("initial_time", Required), field<&S::evolution>("evolution", Required));
  }
};

// The names and state shape of the registration records of one state width.
template <class State>
struct UserBasisWidth;
template <>
struct UserBasisWidth<std::uint32_t> {
  using Shape = json::U32;
  static constexpr std::string_view registration = "UserBasis32RegistrationRequest";
  static constexpr std::string_view segment = "UserStateSegment32";
  static constexpr std::string_view symmetry = "UserSymmetry32Request";
};
template <>
struct UserBasisWidth<std::uint64_t> {
  using Shape = json::U64;
  static constexpr std::string_view registration = "UserBasis64RegistrationRequest";
  static constexpr std::string_view segment = "UserStateSegment64";
  static constexpr std::string_view symmetry = "UserSymmetry64Request";
};

// `count` states from `start`, each further one the next-state callback's
// answer for the one before.
template <class State>
struct UserStateSegment {
  State start = 0;
  std::size_t count = 0;

  bool operator==(const UserStateSegment&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = UserStateSegment;
    return record<S>(UserBasisWidth<State>::segment,
                     field<&S::start, typename UserBasisWidth<State>::Shape>("start", Required),
                     field<&S::count, Usize>("count", Required));
  }
};

// One callback symmetry: declared period, sector, callback arguments.
template <class State>
struct UserSymmetryRequest {
  std::size_t period = 0;
  std::int32_t sector = 0;
  std::vector<State> arguments;

  bool operator==(const UserSymmetryRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = UserSymmetryRequest;
    return record<S>(UserBasisWidth<State>::symmetry, field<&S::period, Usize>("period", Required),
                     field<&S::sector, I32>("sector", Required),
                     field<&S::arguments, Seq<typename UserBasisWidth<State>::Shape>>("arguments", Default));
  }
};

// A callback-defined basis: candidate states (listed, enumerated segment by
// segment, or the whole space), operator symbols, callback arguments and
// symmetries. `reverse` is true unless the request says false.
template <class State>
struct UserBasisRegistrationRequest {
  std::size_t sites = 0;
  std::size_t states_per_site = 0;
  std::string allowed_ops;
  std::vector<State> explicit_states;
  std::vector<UserStateSegment<State>> state_segments;
  std::vector<State> operator_arguments;
  std::vector<State> next_state_arguments;
  std::vector<State> pre_check_arguments;
  std::vector<UserSymmetryRequest<State>> symmetries;
  bool reverse = true;

  bool operator==(const UserBasisRegistrationRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = UserBasisRegistrationRequest;
    using States = Seq<typename UserBasisWidth<State>::Shape>;
    return record<S>(UserBasisWidth<State>::registration, field<&S::sites, Usize>("sites", Required),
                     field<&S::states_per_site, Usize>("states_per_site", Required),
                     field<&S::allowed_ops>("allowed_ops", Required),
                     field<&S::explicit_states, States>("explicit_states", Default),
                     field<&S::state_segments>("state_segments", Default),
                     field<&S::operator_arguments, States>("operator_arguments", Default),
                     field<&S::next_state_arguments, States>("next_state_arguments", Default),
                     field<&S::pre_check_arguments, States>("pre_check_arguments", Default),
                     field<&S::symmetries>("symmetries", Default), field<&S::reverse>("reverse", Default));
  }
};

using UserStateSegment32 = UserStateSegment<std::uint32_t>;
using UserStateSegment64 = UserStateSegment<std::uint64_t>;
using UserSymmetry32Request = UserSymmetryRequest<std::uint32_t>;
using UserSymmetry64Request = UserSymmetryRequest<std::uint64_t>;
using UserBasis32RegistrationRequest = UserBasisRegistrationRequest<std::uint32_t>;
using UserBasis64RegistrationRequest = UserBasisRegistrationRequest<std::uint64_t>;

}  // namespace talvo::capi
