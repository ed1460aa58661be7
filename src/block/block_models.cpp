// The block-diagonal and projected-block constructors of
// PackedOperatorModel, which join sector models through BlockOps and
// ProjectedBlockOps.

#include <optional>
#include <string>
#include <unordered_map>

#include "block/block_ops.hpp"
#include "block/projected_block_ops.hpp"
#include "core/quoted_text.hpp"
#include "error/talvo_error.hpp"
#include "interop/packed_operator_model.hpp"

namespace talvo {
namespace {

// Component names in first-seen order over the sectors, with their defaults.
struct ComponentUnion {
  // names[k] and defaults[k] describe the same component, so both lists grow together.
  std::vector<std::string> names;
  std::vector<std::optional<Complex>> defaults;
};

// Exact comparison, with no tolerance: 0.5 and 0.5000001 differ, an absent default differs from a
// present zero, and a NaN default does not even match itself.
bool same_default(const std::optional<Complex>& a, const std::optional<Complex>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->real() == b->real() && a->imag() == b->imag());
}

// Gives each new name the next free index, so sectors listing {J, h} and {h, K} yield J, h, K at
// 0, 1, 2. model_at has to return a reference to a model that outlives the call, because the map's
// keys are views of names held there rather than copies.
template <typename ModelAt>
ComponentUnion join_components(std::size_t count, ModelAt model_at) {
  ComponentUnion out;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t m = 0; m < count; ++m) {
    const QuantumOperator* components = model_at(m).components();
    // A sector without components adds no name here; component_block later fills its place with
    // zeros.
    if (components == nullptr) continue;
    for (const QuantumComponent& c : components->components()) {
      auto [it, inserted] = position.try_emplace(c.name, out.names.size());
      if (inserted) {
        out.names.push_back(c.name);
        out.defaults.push_back(c.default_coefficient);
      } else if (!same_default(out.defaults[it->second], c.default_coefficient)) {
        throw TalvoError::invalid_options("block component " + quoted_text(c.name) +
                                          " has inconsistent defaults");
      }
    }
  }
  return out;
}

// The model's fixed part, shared with the model.
SharedLinearOperator fixed_block(const PackedOperatorModel& model) { return model.shared_fixed(); }

// The model's component of that name, shared with the model, or a zero
// block of the model's dimension.
SharedLinearOperator component_block(const PackedOperatorModel& model, const std::string& name) {
  if (const QuantumOperator* components = model.components()) {
    for (const QuantumComponent& c : components->components()) {
      // Aliasing shared_ptr: it points at one operator but shares ownership of the whole component
      // set, so the block stays valid without a copy for as long as it is held.
      if (c.name == name) return SharedLinearOperator(model.shared_components(), &c.op);
    }
  }
  // The zero block is as large as the sector's fixed part, so the block offsets come out the same
  // for every component as for the fixed operator.
  const std::uint64_t n = model.fixed().rows();
  return std::make_shared<const Operator>(Operator::from_triplets(n, n, {}, MatrixFormat::MatrixFree));
}

// F, and one operator per joined component name, each assembled from one
// block per sector by `assemble`.
template <typename ModelAt, typename Assemble>
PackedOperatorModel join_sectors(std::size_t count, ModelAt model_at, Assemble assemble) {
  std::vector<SharedLinearOperator> blocks;
  blocks.reserve(count);
  for (std::size_t m = 0; m < count; ++m) blocks.push_back(fixed_block(model_at(m)));
  // assemble runs once here and once more per joined name, so it must be callable repeatedly.
  // Shape errors surface here, before any conflict between defaults is looked for.
  Operator fixed = assemble(std::move(blocks));
  ComponentUnion joined = join_components(count, model_at);
  if (joined.names.empty()) return PackedOperatorModel::make(std::move(fixed));
  std::vector<QuantumComponent> components;
  components.reserve(joined.names.size());
  for (std::size_t k = 0; k < joined.names.size(); ++k) {
    std::vector<SharedLinearOperator> parts;
    parts.reserve(count);
    for (std::size_t m = 0; m < count; ++m) parts.push_back(component_block(model_at(m), joined.names[k]));
    components.push_back(
        QuantumComponent{std::move(joined.names[k]), assemble(std::move(parts)), joined.defaults[k]});
  }
  return PackedOperatorModel::with_components(std::move(fixed), std::move(components));
}

}  // namespace

PackedOperatorModel PackedOperatorModel::from_blocks(std::vector<PackedOperatorModel> models,
                                                     MatrixFormat format) {
  if (models.empty()) throw TalvoError::invalid_options("a block family requires at least one sector model");
  return join_sectors(
      models.size(), [&](std::size_t m) -> const PackedOperatorModel& { return models[m]; },
      [&](std::vector<SharedLinearOperator> blocks) {
        return BlockOps::make(std::move(blocks)).materialize(format);
      });
}

PackedOperatorModel PackedOperatorModel::from_projected_blocks(
    std::vector<std::pair<PackedOperatorModel, Operator>> pairs, MatrixFormat format, double tolerance,
    std::size_t threads) {
  if (pairs.empty()) {
    throw TalvoError::invalid_options("a projected block family requires at least one sector model");
  }
  std::vector<SharedLinearOperator> projectors;
  projectors.reserve(pairs.size());
  // Only the operator half of each pair is moved out; the models stay in place because model_at
  // keeps reading them.
  for (auto& pair : pairs) projectors.push_back(std::make_shared<const Operator>(std::move(pair.second)));
  return join_sectors(
      pairs.size(), [&](std::size_t m) -> const PackedOperatorModel& { return pairs[m].first; },
      [&](std::vector<SharedLinearOperator> blocks) {
        // projectors is copied, not moved, since this runs again for each component and needs the
        // full list every time. make also repeats the isometry check on each run.
        return ProjectedBlockOps::make(std::move(blocks), projectors, tolerance).materialize(format, threads);
      });
}

}  // namespace talvo
