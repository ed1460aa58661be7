/*
 * Converts a packed operator model to a named-component archive and back. The archive receives
 * components and their default coefficients but no fixed operator, so saving refuses a model whose
 * fixed part is nonzero, and loading builds the model over a zero one. In both directions a
 * separate check runs first and throws before an operator is converted or moved.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/operator_archive.hpp"
#include "core/complex.hpp"
#include "core/number_format.hpp"
#include "core/quoted_text.hpp"
#include "core/smallest_key.hpp"
#include "error/talvo_error.hpp"
#include "interop/packed_operator_model.hpp"

namespace talvo {

OperatorArchive PackedOperatorModel::component_archive(
    const std::unordered_map<std::string, MatrixFormat>& formats) const {
  std::vector<std::string> names;
  if (components_ != nullptr) {
    for (const QuantumComponent& c : components_->components()) names.push_back(c.name);
  }
  // A model without components leaves names empty, and the check then throws, which is why the
  // loop below can dereference components_ without testing it.
  archive::require_component_archive(
      !fixed_->triplets().empty(), std::move(names),
      smallest_unknown_key(formats, [&](const std::string& key) { return components_ != nullptr && components_->has_component(key); }));
  OperatorArchive archive;
  for (const QuantumComponent& c : components_->components()) {
    // A component that formats does not mention keeps its own format.
    const auto named = formats.find(c.name);
    // converted() copies for the operator's own format and otherwise rebuilds
    // the same shape in the named one.
    Operator op = named == formats.end() ? c.op : c.op.converted(named->second);
    archive.insert(c.name, std::move(op), c.default_coefficient);
  }
  return archive;
}

namespace archive {

// The causes are tested in a fixed order: fixed part, missing components, unknown format. A
// request with several problems reports the first.
void require_component_archive(bool nonzero_fixed, std::vector<std::string> names,
                               const std::string* unknown_format) {
  if (nonzero_fixed) {
    throw TalvoError::invalid_options(
        "the named-component archive cannot omit a nonzero fixed operator; to save it, make the fixed part a "
        "component: build the model again with \"terms\": [] (create_model) or no `static_operator` "
        "(create_operator_model) and one more component with the fixed part and the default coefficient 1, "
        "e.g. {\"name\": \"H0\", \"terms\": [...], \"default\": [1, 0]}");
  }
  if (names.empty()) {
    throw TalvoError::invalid_options("an operator archive requires at least one named component");
  }
  if (unknown_format != nullptr) {
    // names is this function's own copy; sorting it makes the listed components independent of the
    // model's order.
    std::sort(names.begin(), names.end());
    throw TalvoError::invalid_options("unknown operator component format " + quoted_text(*unknown_format) +
                                      ": `formats` names the component " + quoted_text(*unknown_format) +
                                      ", which the model does not have; its components are " + quoted_list(names));
  }
}

// Works from names, shapes and defaults alone. The empty case has to come first, because the last
// loop reads components[0].
void require_model_components(std::span<const ArchivedComponent> components) {
  // An archive read from a file names the entry that cannot make a model.
  if (components.empty()) {
    throw TalvoError::invalid_options(
        "an operator archive requires at least one named component: its manifest (\"manifest.tsv\") lists no entry");
  }
  // A model acts on vectors of one dimension: a component that is not
  // square is refused as a model built from it directly is, naming the entry.
  for (const ArchivedComponent& c : components) {
    // A missing default is accepted; only a given one that is infinite or NaN is refused.
    if (c.default_coefficient && !finite(*c.default_coefficient)) {
      throw TalvoError::invalid_options(
          "component defaults must be finite: archive entry " + quoted_text(c.name) + " has the default " +
          format_complex_fixed(c.default_coefficient->real(), c.default_coefficient->imag()));
    }
    if (c.shape.rows != c.shape.cols) {
      throw TalvoError::dimension_mismatch("a persistent operator model must be square: archive entry " +
                                           quoted_text(c.name) + " is " + std::to_string(c.shape.rows) +
                                           " x " + std::to_string(c.shape.cols));
    }
  }
  // A second pass, so that a non-square entry anywhere is reported before a size mismatch: with 4
  // x 4, 6 x 6 and 6 x 8, the third entry is named, although the second already differs from the
  // first.
  for (const ArchivedComponent& c : components)
    QuantumOperator::require_component_shape(components[0].shape, c.shape);
}

}  // namespace archive

// Shapes and defaults are collected while the archive still owns its entries, since the return
// statement moves them out.
PackedOperatorModel PackedOperatorModel::from_component_archive(OperatorArchive archive,
                                                                MatrixFormat format) {
  std::vector<archive::ArchivedComponent> components;
  components.reserve(archive.entries().size());
  for (const auto& [name, entry] : archive.entries())
    components.push_back(archive::ArchivedComponent{name, entry.op.shape(), entry.default_coefficient});
  archive::require_model_components(components);
  // The components move from the archive into the model without a copy.
  return over_zero_fixed(std::move(archive).into_quantum_operator(), format);
}

}  // namespace talvo
