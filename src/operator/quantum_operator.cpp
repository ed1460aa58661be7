/*
 * Represents an operator as a sum of named components, each multiplied by a coefficient given at
 * call time or by its default. Construction checks names, shapes and defaults before it takes the
 * components. After that the sum can be applied to a vector component by component, or evaluated
 * into a single stored operator by merging scaled triplets. Both paths pair coefficients with
 * components by position, so the component order must stay fixed. The refuse functions build the
 * error messages for bad parameters.
 */
#include "operator/quantum_operator.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "core/complex.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"

namespace talvo {
namespace {}  // namespace

// Takes the names by value because it sorts them in place, so the message lists them
// alphabetically whatever order the components have.
void refuse_unknown_parameter(const std::string& name, std::vector<std::string> component_names) {
  const std::string text = "unknown operator parameter " + quoted_text(name);
  if (component_names.empty())
    throw TalvoError::invalid_options(text +
                                      "; the model has no components, so it takes no parameters: drop them");
  std::sort(component_names.begin(), component_names.end());
  throw TalvoError::invalid_options(text +
                                    "; a parameter is the coefficient of one of the model's components, " +
                                    quoted_list(component_names));
}

void refuse_missing_parameter(const std::string& name) {
  throw TalvoError::invalid_options("missing required operator parameter " + quoted_text(name) +
                                    "; the component has no default coefficient, so give it in the "
                                    "request's parameters (e.g. {" +
                                    quoted_text(name) + ": [1, 0]})");
}

void refuse_infinite_parameter(const std::string& name) {
  throw TalvoError::invalid_options("operator parameter " + quoted_text(name) + " must be finite");
}

void QuantumOperator::require_component_shape(Shape first, Shape shape) {
  if (shape != first)
    throw TalvoError::dimension_mismatch("all parameterized components must have equal shapes");
}

// Checks each component against the first for shape, and against those before it for its name. An
// empty span passes, since front() is only reached inside the loop; the count is checked by
// require_components.
void QuantumOperator::require_outlines(std::span<const Outline> components) {
  // The views borrow the names held in `components`, which outlive this set, so no strings are
  // copied.
  std::unordered_set<std::string_view> names;
  for (const Outline& c : components) {
    // insert reports false in `second` when the name is already present, which is how a duplicate
    // is found.
    if (c.name.empty() || !names.insert(c.name).second) {
      throw TalvoError::invalid_options("component names must be nonempty and unique");
    }
    require_component_shape(components.front().shape, c.shape);
    // A component without a default is accepted here; its coefficient then has to come from the
    // parameters.
    if (c.default_coefficient && !finite(*c.default_coefficient)) {
      throw TalvoError::invalid_options("component defaults must be finite");
    }
  }
}

void QuantumOperator::require_components(std::size_t count) {
  if (count == 0) throw TalvoError::invalid_options("QuantumOperator requires at least one component");
}

QuantumOperator QuantumOperator::make(std::vector<QuantumComponent> components) {
  // Must come first: the next line calls front(), which is undefined on an empty vector.
  require_components(components.size());
  const Shape shape = components.front().op.shape();
  std::vector<Outline> outlines;
  outlines.reserve(components.size());
  for (const QuantumComponent& c : components)
    outlines.push_back({c.name, c.op.shape(), c.default_coefficient});
  // All checks finish before the components are moved into the result, so a refused set never
  // becomes a QuantumOperator.
  require_outlines(outlines);
  return QuantumOperator(std::move(components), shape);
}

bool QuantumOperator::has_component(std::string_view name) const noexcept {
  return std::any_of(components_.begin(), components_.end(),
                     [&](const QuantumComponent& c) { return c.name == name; });
}

std::vector<Complex> QuantumOperator::resolve_coefficients(const OperatorParameters& parameters) const {
  return resolve_named_coefficients(components_, parameters);
}

// Computes y as the sum of coefficients[k] times component k applied to x, without forming the
// summed matrix. Coefficients are matched by position, one per component. Both length checks run
// before y is written. For example, if two components give 3 and 1 in a row and the coefficients
// are 2 and i, that row of y becomes 6 + i.
void QuantumOperator::apply_coefficients(std::span<const Complex> coefficients, std::span<const Complex> x,
                                         std::span<Complex> y) const {
  if (coefficients.size() != components_.size()) {
    throw TalvoError::dimension_mismatch("received " + std::to_string(coefficients.size()) +
                                         " operator coefficients for " + std::to_string(components_.size()) +
                                         " components");
  }
  if (x.size() != shape_.cols || y.size() != shape_.rows) {
    throw TalvoError::dimension_mismatch("shape " + format_shape(shape_) + " requires input length " +
                                         std::to_string(shape_.cols) + " and output length " +
                                         std::to_string(shape_.rows) + ", got " + std::to_string(x.size()) +
                                         " and " + std::to_string(y.size()));
  }
  // Clears y before x is read, so the two spans must not overlap.
  std::fill(y.begin(), y.end(), Complex(0.0, 0.0));
  // One buffer of output length serves every component in turn, holding its product before it is
  // weighted and added to y.
  std::vector<Complex> scratch(shape_.rows, Complex(0.0, 0.0));
  for (std::size_t k = 0; k < components_.size(); ++k) {
    const Complex c = coefficients[k];
    // Checked as each component is reached, so a non-finite coefficient at position k throws with
    // the sum of the earlier components already in y.
    if (!finite(c)) refuse_infinite_parameter(components_[k].name);
    components_[k].op.apply(x, scratch);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += c * scratch[i];
  }
}

// Resolves the parameters first, so a parameter error is raised before any triplets are gathered.
Operator QuantumOperator::evaluate(const OperatorParameters& parameters, MatrixFormat format) const {
  const std::vector<Complex> coefficients = resolve_coefficients(parameters);
  std::vector<Triplet> entries;
  for (std::size_t k = 0; k < components_.size(); ++k) {
    std::vector<Triplet> part = components_[k].op.triplets();
    entries.reserve(entries.size() + part.size());
    // Entries of different components at the same row and column are appended separately here;
    // combining them is left to from_triplets.
    for (const Triplet& e : part) entries.push_back(Triplet{e.row, e.col, coefficients[k] * e.value});
  }
  Operator result = Operator::from_triplets(shape_.rows, shape_.cols, std::move(entries), format);
  // Sums that overflowed are refused like overflowing contributions.
  if (!storage_is_finite(result.storage())) {
    throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
  }
  return result;
}

// With null `components` every key counts as unknown, and the empty name list selects the message
// saying the model takes no parameters. Returns normally when each key names a component, or when
// there are no keys.
void refuse_unknown_parameters(const OperatorParameters& parameters, const QuantumOperator* components) {
  const std::string* unknown = smallest_unknown_key(parameters, [&](const std::string& key) {
    return components != nullptr && components->has_component(key);
  });
  if (unknown == nullptr) return;
  std::vector<std::string> names;
  if (components != nullptr)
    for (const QuantumComponent& c : components->components()) names.push_back(c.name);
  refuse_unknown_parameter(*unknown, std::move(names));
}

}  // namespace talvo
