/*
 * Defines the records, enumerations and variants that the JSON tests read and write. A type
 * describes its JSON form in a static json_fields, which ties members to keys, value shapes and
 * presence rules; string enumerations give their names through json_enum_names instead. The types
 * nest: Solve and Command both hold a Basis, the first read while walking the text and the second
 * from collected values, so one type meets both reading paths. The tests spell out names, defaults
 * and field order in their expected texts, so a change here has to be matched there.
 */
#pragma once

// Small records that exercise every rule of the record layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace talvo::json::testing {

enum class Format { Dense, Csc, Csr, Dia, MatrixFree };
// The names pair with the enumerators by position, so both lists must keep the same order. The
// unnamed parameter just selects the overload for the enumeration.
constexpr std::array<std::string_view, 5> json_enum_names(Format) {
  return {"dense", "csc", "csr", "dia", "matrix_free"};
}
enum class Method { Ftlm, Ltlm };
constexpr std::array<std::string_view, 2> json_enum_names(Method) { return {"ftlm", "ltlm"}; }

// Every presence, an alias, a string enumeration with a default.
struct Solver {
  // The initial values double as the JSON defaults: a field marked Default keeps what is set here
  // when its key is absent.
  std::size_t k = 6;
  std::optional<std::vector<Complex>> initial_vector;
  double tol = 0.0;
  Format format = Format::Dense;
  std::optional<Method> method;
  bool operator==(const Solver&) const = default;
  // The order of the fields is also the order of the array form. `method` is Optional rather than
  // OptionalAtEnd, so an array has to reach it, if only with a null.
  static constexpr auto json_fields() {
    return record<Solver>("SolverRequest",                         //
                          field<&Solver::k, Usize>("k", Default),  //
                          field<&Solver::initial_vector>("initial_vector", OptionalAtEnd, "v0"),
                          field<&Solver::tol>("tol", Default),        //
                          field<&Solver::format>("format", Default),  //
                          field<&Solver::method>("method", Optional));
  }
};

// Required, optional (not at the array end) and default fields.
struct Needs {
  std::string name;
  std::optional<double> scale;
  std::uint32_t count = 1;
  bool operator==(const Needs&) const = default;
  // `scale` stands before `count` on purpose: an array may stop after `scale`, but not before it,
  // although an object may omit it.
  static constexpr auto json_fields() {
    return record<Needs>("NeedsRequest",                         //
                         field<&Needs::name>("name", Required),  //
                         field<&Needs::scale>("scale", Optional),
                         field<&Needs::count, U32>("count", Default));
  }
};

// One field per integer width.
struct Ints {
  std::size_t a = 0;
  std::uint64_t b = 0;
  std::uint32_t c = 0;
  std::uint16_t d = 0;
  std::int32_t e = 0;
  std::int8_t f = 0;
  bool operator==(const Ints&) const = default;
  // The keys are named after the width being read, so an error row shows which limit it tests. The
  // signed members come last, while the tests may list the keys in another order.
  static constexpr auto json_fields() {
    return record<Ints>("Ints", field<&Ints::a, Usize>("usize", Default),
                        field<&Ints::b, U64>("u64", Default), field<&Ints::c, U32>("u32", Default),
                        field<&Ints::d, U16>("u16", Default), field<&Ints::e, I32>("i32", Default),
                        field<&Ints::f, I8>("i8", Default));
  }
};

// The record name is seen in errors about the array form, such as "expected struct variant
// BasisRequest::Boson with 2 elements".
struct Spin {
  std::size_t sites = 0;
  std::optional<std::int32_t> magnetization;
  bool operator==(const Spin&) const = default;
  static constexpr auto json_fields() {
    return record<Spin>("BasisRequest::Spin", field<&Spin::sites, Usize>("sites", Required),
                        field<&Spin::magnetization, I32>("magnetization", Optional));
  }
};
struct Boson {
  std::size_t sites = 0;
  // The U16 shape sets the upper limit, so 70000 is refused instead of being cut down to 16 bits.
  std::uint16_t cutoff = 2;
  bool operator==(const Boson&) const = default;
  static constexpr auto json_fields() {
    return record<Boson>("BasisRequest::Boson", field<&Boson::sites, Usize>("sites", Required),
                         field<&Boson::cutoff, U16>("cutoff", Default));
  }
};
// With no fields there is nothing to require: any extra key is skipped, and the array form is the
// tag alone.
struct Empty {
  bool operator==(const Empty&) const = default;
  static constexpr auto json_fields() { return record<Empty>("BasisRequest::Empty"); }
};

struct Basis : std::variant<Spin, Boson, Empty> {
  using variant::variant;
  // The tag names follow the order of the variant's alternatives. That order also gives the
  // integer selectors, so 1 means `boson`; reordering one list without the other would read the
  // wrong type.
  static constexpr auto json_fields() {
    return tagged_enum<Basis>("BasisRequest", "kind", "spin", "boson", "empty");
  }
};

struct WithPhase {
  std::vector<std::uint32_t> sites;
  Complex phase;
  bool operator==(const WithPhase&) const = default;
  // Without an array form, a JSON array cannot be taken for this record, which leaves `[1,2]` to
  // the plain list in Group.
  static constexpr auto json_fields() {
    return record<WithPhase>("Group::WithPhase", field<&WithPhase::sites, Seq<U32>>("sites", Required),
                             field<&WithPhase::phase>("phase", Required))
        .without_array_form();
  }
};
struct Group : std::variant<WithPhase, std::vector<std::uint32_t>> {
  using variant::variant;
  // The shapes are listed in the order of the variant's alternatives, the record first and then
  // the list.
  static constexpr auto json_fields() {
    return untagged_enum<Group, DefaultShape<WithPhase>, Seq<U32>>("Group");
  }
};

// A record read while walking the text, holding collected values.
struct Solve {
  Basis basis;
  Format format = Format::Dense;
  Solver solver;
  std::vector<Group> groups;
  // std::less<> lets the map be searched with a string view or literal without building a
  // std::string.
  std::optional<std::map<std::string, Complex, std::less<>>> parameters;
  static constexpr auto json_fields() {
    return record<Solve>("SolveRequest", field<&Solve::basis>("basis", Required),
                         field<&Solve::format>("format", Default), field<&Solve::solver>("solver", Default),
                         field<&Solve::groups>("groups", Default),
                         field<&Solve::parameters>("parameters", Optional));
  }
};

struct Describe {
  Basis basis;
  static constexpr auto json_fields() {
    return record<Describe>("CommandRequest::Describe", field<&Describe::basis>("basis", Required));
  }
};
struct Release {
  std::string handle;
  static constexpr auto json_fields() {
    return record<Release>("CommandRequest::Release", field<&Release::handle>("handle", Required));
  }
};
struct Apply {
  std::string handle;
  ComplexBatch vectors;
  // This default differs from the Dense of Solver and Solve, so the two are not interchangeable in
  // expected values.
  Format format = Format::Csr;
  std::optional<Needs> needs;
  // An absent coefficient means one, not the zero of a default-built complex number.
  Complex coefficient{1.0, 0.0};
  Ints ints;
  static constexpr auto json_fields() {
    return record<Apply>("CommandRequest::Apply", field<&Apply::handle>("handle", Required),
                         field<&Apply::vectors>("vectors", Default), field<&Apply::format>("format", Default),
                         field<&Apply::needs>("needs", Optional),
                         field<&Apply::coefficient>("coefficient", Default),
                         field<&Apply::ints>("ints", Default));
  }
};
// The position of an alternative is what index() returns in the tests: Describe 0, Release 1,
// Apply 2. The tag names below must keep that order.
struct Command : std::variant<Describe, Release, Apply> {
  using variant::variant;
  static constexpr auto json_fields() {
    return tagged_enum<Command>("CommandRequest", "operation", "describe", "release", "apply");
  }
};

// The reader error text for `text` read as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  // The value read is dropped, as just the failure matters. Other exception types pass through to
  // the test, and unlike syntax_error this does not check the kind.
  try {
    (void)read_request<T>(text);
  } catch (const TalvoError& e) {
    return e.text();
  }
  return "";
}

}  // namespace talvo::json::testing
