#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/smallest_key.hpp"
#include "operator/operator.hpp"

namespace talvo {

// One named term of a parameterised sum.
struct QuantumComponent {
  std::string name;
  Operator op;
  std::optional<Complex> default_coefficient;
};

// Coefficients by component name.
using OperatorParameters = std::unordered_map<std::string, Complex>;

// The refusals of resolving parameters: InvalidOptions "unknown operator
// parameter {name}", "missing required operator parameter {name}" and
// "operator parameter {name} must be finite".
// The unknown-parameter refusal names the model's components (sorted), or
// says that a model without components takes no parameters.
[[noreturn]] void refuse_unknown_parameter(const std::string& name, std::vector<std::string> component_names);
[[noreturn]] void refuse_missing_parameter(const std::string& name);
[[noreturn]] void refuse_infinite_parameter(const std::string& name);

// One coefficient per component of a list whose elements have a `name` and
// an optional `default_coefficient`, in list order: the parameter's value,
// else the default. Refused: a key that names no component (the smallest
// such key, byte-wise; with no components every key), then, component by
// component, a missing value or a non-finite one. The components need not
// be built: a plan judges a request's parameters with it before they are.
template <class Components>
std::vector<Complex> resolve_named_coefficients(const Components& components,
                                                const OperatorParameters& parameters) {
  const std::string* unknown = smallest_unknown_key(parameters, [&](const std::string& key) {
    for (const auto& c : components)
      if (c.name == key) return true;
    return false;
  });
  if (unknown != nullptr) {
    std::vector<std::string> names;
    for (const auto& c : components) names.push_back(c.name);
    refuse_unknown_parameter(*unknown, std::move(names));
  }
  std::vector<Complex> coefficients;
  coefficients.reserve(std::size(components));
  for (const auto& c : components) {
    Complex value;
    if (auto it = parameters.find(c.name); it != parameters.end()) {
      value = it->second;
    } else if (c.default_coefficient) {
      value = *c.default_coefficient;
    } else {
      refuse_missing_parameter(c.name);
    }
    if (!finite(value)) refuse_infinite_parameter(c.name);
    coefficients.push_back(value);
  }
  return coefficients;
}

// The parameterised operator sum_k c_k O_k over named components of one
// shape, each with an optional default coefficient. Immutable once built.
class QuantumOperator {
 public:
  // InvalidOptions "QuantumOperator requires at least one component", or for
  // an empty or repeated name or a non-finite default; DimensionMismatch
  // "all parameterized components must have equal shapes".
  static QuantumOperator make(std::vector<QuantumComponent> components);
  // The count test of `make` alone: InvalidOptions "QuantumOperator requires
  // at least one component" for none.
  static void require_components(std::size_t count);
  // The shape check of `make` alone: DimensionMismatch "all parameterized
  // components must have equal shapes" unless `shape` is `first`.
  static void require_component_shape(Shape first, Shape shape);
  // What `make` checks of each component, in its order, from its name,
  // shape and default alone (nothing about an empty list).
  struct Outline {
    std::string_view name;
    Shape shape;
    std::optional<Complex> default_coefficient;
  };
  static void require_outlines(std::span<const Outline> components);

  const std::vector<QuantumComponent>& components() const noexcept { return components_; }
  Shape shape() const noexcept { return shape_; }
  // Whether a component has exactly this name.
  bool has_component(std::string_view name) const noexcept;

  // One coefficient per component, in component order: the parameter's value,
  // else the default. InvalidOptions for a key that names no component (the
  // smallest such key, byte-wise), a missing value or a non-finite one.
  std::vector<Complex> resolve_coefficients(const OperatorParameters& parameters) const;

  // y = sum_k c_k O_k x without forming the sum; y is left untouched when
  // the count or the lengths are wrong.
  void apply_coefficients(std::span<const Complex> coefficients, std::span<const Complex> x,
                          std::span<Complex> y) const;

  // The sum with resolved coefficients, built in the requested format.
  Operator evaluate(const OperatorParameters& parameters, MatrixFormat format) const;

 private:
  QuantumOperator(std::vector<QuantumComponent> components, Shape shape)
      : components_(std::move(components)), shape_(shape) {}

  std::vector<QuantumComponent> components_;
  Shape shape_;
};

// InvalidOptions "unknown operator parameter "k"; ..." for the smallest key
// (byte-wise) of `parameters` that names no component of `components`, with
// the names of the components (null: an operator without components, which
// takes no parameter). Returns when every key names a component.
void refuse_unknown_parameters(const OperatorParameters& parameters, const QuantumOperator* components);

}  // namespace talvo
