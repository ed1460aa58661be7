/*
 * Gives each kind of node in an operator expression its members, its equality and the table of
 * JSON keys it is read by. The node types and the variant over them refer to each other, so the
 * inner nodes hold their operands in a Box of a type that is only declared at that point. Their
 * comparisons and key tables are declared in the structs and defined once the variant is complete.
 * A tree is walked by visiting the variant and descending through the operands to the two leaf
 * kinds.
 */
#pragma once

// An operator named as a tree: leaves are a registered model's operator and
// an explicit sparse matrix; inner nodes scale, transform or combine. Each
// node owns its operands.

#include <string>
#include <variant>

#include "capi/string_enums.hpp"
#include "capi/term_requests.hpp"
#include "json/record.hpp"

namespace talvo::capi {

// Declared ahead so that the inner nodes can name it inside a Box; holding it by value would make
// the type contain itself.
struct OperatorExpressionRequest;

// The operator of a registered model at `parameters`, then `action`.
struct ModelExpressionRequest {
  std::string handle;
  ParameterMap parameters;
  OperatorActionRequest action = OperatorActionRequest::Normal;

  bool operator==(const ModelExpressionRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = ModelExpressionRequest;
    // Only the handle must be given: without the other two keys the parameters stay empty and the
    // action Normal.
    return record<S>("OperatorExpressionRequest::Model", field<&S::handle>("handle", Required),
                     field<&S::parameters>("parameters", Default), field<&S::action>("action", Default));
  }
};

// An explicit matrix, then `action`.
struct MatrixExpressionRequest {
  MatrixRequest matrix;
  OperatorActionRequest action = OperatorActionRequest::Normal;

  bool operator==(const MatrixExpressionRequest&) const = default;
  static constexpr auto json_fields() {
    using namespace json;
    using S = MatrixExpressionRequest;
    // The key is "operator" although the member is `matrix`.
    return record<S>("OperatorExpressionRequest::Matrix", field<&S::matrix>("operator", Required),
                     field<&S::action>("action", Default));
  }
};

// The operand times `coefficient`.
struct ScaleExpressionRequest {
  Complex coefficient;
  Box<OperatorExpressionRequest> operand;

  bool operator==(const ScaleExpressionRequest&) const;
  static constexpr auto json_fields();
};

// The operand under `action` (no default here).
struct TransformExpressionRequest {
  OperatorActionRequest action = OperatorActionRequest::Normal;
  Box<OperatorExpressionRequest> operand;

  bool operator==(const TransformExpressionRequest&) const;
  static constexpr auto json_fields();
};

// left + right, left - right or left * right.
struct BinaryExpressionRequest {
  // Add is only the starting value of a node made in code; the JSON key is required.
  AlgebraOperationRequest operation = AlgebraOperationRequest::Add;
  Box<OperatorExpressionRequest> left;
  Box<OperatorExpressionRequest> right;

  bool operator==(const BinaryExpressionRequest&) const;
  static constexpr auto json_fields();
};

// Tag "kind"; variants in the order of their selector values.
struct OperatorExpressionRequest
    : std::variant<ModelExpressionRequest, MatrixExpressionRequest, ScaleExpressionRequest,
                   TransformExpressionRequest, BinaryExpressionRequest> {
  using variant::variant;
  static constexpr auto json_fields() {
    // The names pair with the variant's alternatives by position: "scale" is the third name and
    // ScaleExpressionRequest the third alternative, so reordering one list means reordering the
    // other.
    return json::tagged_enum<OperatorExpressionRequest>("OperatorExpressionRequest", "kind", "model",
                                                        "matrix", "scale", "transform", "binary");
  }
};

inline bool ScaleExpressionRequest::operator==(const ScaleExpressionRequest& other) const {
  return coefficient == other.coefficient && operand == other.operand;
}
inline bool TransformExpressionRequest::operator==(const TransformExpressionRequest& other) const {
  return action == other.action && operand == other.operand;
}
inline bool BinaryExpressionRequest::operator==(const BinaryExpressionRequest& other) const {
  // Operands are compared by side, so a + b and b + a are different requests when a and b differ,
  // though they name the same sum.
  return operation == other.operation && left == other.left && right == other.right;
}

// The return type is deduced, so code that uses it must come after this definition.
constexpr auto ScaleExpressionRequest::json_fields() {
  using namespace json;
  using S = ScaleExpressionRequest;
  return record<S>("OperatorExpressionRequest::Scale", field<&S::coefficient>("coefficient", Required),
                   field<&S::operand>("operand", Required));
}

constexpr auto TransformExpressionRequest::json_fields() {
  using namespace json;
  using S = TransformExpressionRequest;
  return record<S>("OperatorExpressionRequest::Transform", field<&S::action>("action", Required),
                   field<&S::operand>("operand", Required));
}

constexpr auto BinaryExpressionRequest::json_fields() {
  using namespace json;
  using S = BinaryExpressionRequest;
  return record<S>("OperatorExpressionRequest::Binary", field<&S::operation>("operation", Required),
                   field<&S::left>("left", Required), field<&S::right>("right", Required));
}

}  // namespace talvo::capi
