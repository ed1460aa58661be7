#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The parameterised operator sum_k c_k O_k over named components of one
// shape, each with an optional default coefficient. Immutable once built.
class QuantumOperator {
 public:
  // InvalidOptions "QuantumOperator requires at least one component", or for
  // an empty or repeated name or a non-finite default; DimensionMismatch
  // "all parameterized components must have equal shapes".
  static QuantumOperator make(std::vector<QuantumComponent> components);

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
