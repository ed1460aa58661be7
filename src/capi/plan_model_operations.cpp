// The plans of the commands on registered models. Each looks its handles up
// as the handler does, throws the faults the request decides against them
// in the handler's order (a vector's length is judged against the model's
// dimension, known since its creation, before any operator is built), and
// holds what the command will: the model's operators in the format it
// builds (nothing for those a model already holds), the vectors it copies
// and makes, solver work and the answer's text.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "basis/basis.hpp"
#include "capi/batch_columns.hpp"
#include "capi/command_plans.hpp"
#include "capi/drive_evolution.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/model_leaf.hpp"
#include "capi/model_application.hpp"
#include "capi/model_operations.hpp"
#include "capi/model_solves.hpp"
#include "capi/model_view.hpp"
#include "capi/plan_estimates.hpp"
#include "capi/projector_commands.hpp"
#include "capi/registered_model.hpp"
#include "capi/registry.hpp"
#include "capi/subsystem_analysis.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/address_space.hpp"
#include "core/overloaded.hpp"
#include "core/thresholds.hpp"
#include "dynamics/evolution_options.hpp"
#include "dynamics/evolve_batch.hpp"
#include "dynamics/runge_kutta.hpp"
#include "interop/driven_generator.hpp"
#include "interop/operator_action.hpp"
#include "measure/matrix_elements.hpp"
#include "operator/basis_overlap.hpp"
#include "operator/basis_projector.hpp"
#include "operator/linear_operator.hpp"
#include "operator/on_the_fly_operator.hpp"
#include "operator/operator_builder.hpp"

namespace talvo::capi {
namespace {

using SharedModel = std::shared_ptr<const RegisteredModel>;

// The smallest Krylov dimension an evolution's memory refusal names: below
// it the substeps grow many.
constexpr std::uint64_t kLeastAdvisedKrylov = 8;

// Bytes a basis projector holds an entry with once built (its row, value and
// the growth of its arrays), and at the peak of its build.
constexpr std::uint64_t kProjectorEntryBytes = 64;
constexpr std::uint64_t kProjectorBuildBytes = 128;
// A list entry of an explicit matrix: row, column and value.
constexpr std::uint64_t kTripletBytes = sizeof(Triplet);

// The entries an operator stores (every position of a dense or banded one).
std::uint64_t stored_entries(const Operator& op) {
  return std::visit(Overloaded{
                        [](const Dense& s) -> std::uint64_t { return s.values.size(); },
                        [](const Dia& s) -> std::uint64_t { return s.data.size(); },
                        [](const auto& s) -> std::uint64_t { return s.values.size(); },
                    },
                    op.storage());
}

bool holds(const std::vector<MatrixFormat>& formats, StorageFormat format) {
  return std::find(formats.begin(), formats.end(), to_matrix_format(format)) != formats.end();
}

// The stored entries of a model's fixed operator and of its components
// together, their diagonals and whether a value is complex.
struct OperatorCounts {
  std::uint64_t fixed_entries = 0;
  std::uint64_t component_entries = 0;
  std::uint64_t diagonals = 0;
  bool complex = false;
};

// A registered model's operators as a plan sees them: a term model's are
// built on demand (cached by format) and counted from a sample of their
// columns, taken only when a plan asks; an operator model's are stored.
class ModelOperators {
 public:
  explicit ModelOperators(const RegisteredModel& model) {
    std::visit(Overloaded{
                   [&](const EdModel<PackedBasis>& m) {
                     packed = &m;
                     dimension = m.basis().len();
                     components = m.components().size();
                   },
                   [&](const EdModel<WidePackedBasis>& m) {
                     wide = &m;
                     dimension = m.basis().len();
                     components = m.components().size();
                   },
                   [&](const PackedOperatorModel& m) { stored(m); },
                   [&](const auto& sector) { stored(sector.inner); },
               },
               model.value());
  }

  std::uint64_t dimension = 0;
  std::size_t components = 0;
  // The term model itself (variants 0 and 1), else null.
  const EdModel<PackedBasis>* packed = nullptr;
  const EdModel<WidePackedBasis>* wide = nullptr;

  bool term() const noexcept { return packed != nullptr || wide != nullptr; }
  const OperatorCounts& counts() const {
    if (!counted_) {
      if (packed) sample(*packed);
      if (wide) sample(*wide);
      counted_ = true;
    }
    return counts_;
  }
  OperatorExtent extent(std::uint64_t entries) const {
    return OperatorExtent{dimension, dimension, entries, walked_diagonals_.value_or(counts().diagonals),
                          !counts().complex};
  }
  // A banded format stores each diagonal whole, so a term model's are
  // counted over every column (of the terms with their components, as
  // their sum has them) rather than from a sample, which meets only some of
  // a sector's many; within a walk of kWalkedApplications coupling
  // applications.
  void walk_diagonals() const {
    if (!term() || walked_diagonals_) return;
    const std::vector<OperatorSpec> terms = packed ? every_term(*packed) : every_term(*wide);
    std::size_t couplings = 0;
    for (const OperatorSpec& term : terms) couplings += term.couplings().size();
    if (saturating_mul(dimension, std::max<std::size_t>(couplings, 1)) > kWalkedApplications) return;
    walked_diagonals_ = packed ? packed->diagonals_of_terms(terms) : wide->diagonals_of_terms(terms);
  }
  OperatorExtent fixed() const { return extent(counts().fixed_entries); }
  OperatorExtent sum() const {
    return extent(saturating_add(counts().fixed_entries, counts().component_entries));
  }
  // A stored model's operators as its `materialize` meets them: the
  // entries it keeps (a banded operator's padding aside) and, for a banded
  // result, the distinct diagonals of each, counted on the first ask (a
  // pass over the stored entries). Null for a term model.
  const PackedOperatorModel* stored_model() const noexcept { return stored_; }
  struct Kept {
    std::uint64_t fixed_entries = 0;
    std::uint64_t component_entries = 0;
    // Every distinct diagonal of the fixed operator and of each component,
    // added up (a bound on their sum's).
    std::uint64_t diagonals = 0;
  };
  const Kept& kept() const {
    if (!kept_) {
      Kept k;
      k.fixed_entries = stored_->fixed().nnz();
      k.diagonals = diagonals_of(stored_->fixed());
      if (const QuantumOperator* parts = stored_->components()) {
        for (const QuantumComponent& c : parts->components()) {
          k.component_entries = saturating_add(k.component_entries, c.op.nnz());
          k.diagonals = saturating_add(k.diagonals, diagonals_of(c.op));
        }
      }
      const std::uint64_t most = dimension == 0 ? 0 : 2 * dimension - 1;
      k.diagonals = std::min(k.diagonals, most);
      kept_ = k;
    }
    return *kept_;
  }
  OperatorExtent kept_extent(std::uint64_t entries) const {
    return OperatorExtent{dimension, dimension, entries, kept().diagonals, !counts().complex};
  }

 private:
  void add(const ColumnSample& sample, std::uint64_t& entries) const {
    entries = saturating_add(entries, sample.estimated_entries(dimension));
    counts_.diagonals = std::max(counts_.diagonals, sample.diagonals);
    counts_.complex = counts_.complex || sample.complex;
  }
  template <class Basis>
  void sample(const EdModel<Basis>& model) const {
    add(model.sample_terms(model.terms()), counts_.fixed_entries);
    for (const PackedTermComponent& component : model.components())
      add(model.sample_terms(component.terms), counts_.component_entries);
  }
  void stored(const PackedOperatorModel& model) {
    stored_ = &model;
    dimension = model.shape().rows;
    components = model.component_count();
    counts_.fixed_entries = stored_entries(model.fixed());
    counts_.complex = !model.fixed().is_real();
    if (const QuantumOperator* parts = model.components()) {
      for (const QuantumComponent& c : parts->components()) {
        counts_.component_entries = saturating_add(counts_.component_entries, stored_entries(c.op));
        counts_.complex = counts_.complex || !c.op.is_real();
      }
    }
    counted_ = true;
  }

  template <class Basis>
  static std::vector<OperatorSpec> every_term(const EdModel<Basis>& model) {
    std::vector<OperatorSpec> terms = model.terms();
    for (const PackedTermComponent& component : model.components())
      terms.insert(terms.end(), component.terms.begin(), component.terms.end());
    return terms;
  }

  static constexpr std::uint64_t kWalkedApplications = std::uint64_t{1} << 28;

  // The distinct diagonals (column - row) an operator stores entries on.
  static std::uint64_t diagonals_of(const Operator& op) {
    return std::visit(Overloaded{
                          [](const Dia& s) -> std::uint64_t { return s.offsets.size(); },
                          [&](const auto&) -> std::uint64_t {
                            const std::uint64_t n = op.rows();
                            if (n == 0) return 0;
                            std::vector<bool> met(2 * n - 1, false);
                            std::uint64_t count = 0;
                            for (const Triplet& t : op.triplets()) {
                              const std::uint64_t d = t.col + (n - 1) - t.row;
                              if (d < met.size() && !met[d]) {
                                met[d] = true;
                                ++count;
                              }
                            }
                            return count;
                          },
                      },
                      op.storage());
  }

  const PackedOperatorModel* stored_ = nullptr;
  mutable std::optional<Kept> kept_;
  mutable OperatorCounts counts_;
  mutable bool counted_ = false;
  mutable std::optional<std::uint64_t> walked_diagonals_;
};

// The formats a term model's caches hold: its fixed operator's, and its
// family's (fixed operator with the components).
// A callback inside a build may not reach the cache of a model whose build
// runs callbacks (a model on a user basis), not even to read it, since that
// build may hold it: the cache's own refusal comes first.
void require_cache_reachable(const ModelOperators& ops) {
  if (ops.packed ? calls_host_code(ops.packed->basis()) : calls_host_code(ops.wide->basis()))
    CacheBuildMarker::require_unmarked();
}
std::vector<MatrixFormat> fixed_formats(const ModelOperators& ops) {
  require_cache_reachable(ops);
  return ops.packed ? ops.packed->materialized_formats() : ops.wide->materialized_formats();
}
std::vector<MatrixFormat> family_formats(const ModelOperators& ops) {
  require_cache_reachable(ops);
  return ops.packed ? ops.packed->family_formats() : ops.wide->family_formats();
}

// Room a model's cache keeps beside its arrays' bytes under an
// address-space limit: page-rounded mappings and the heap blocks its build
// leaves (a tenth of a megabyte for a cache of a third of one).
constexpr std::uint64_t kCacheRoomBytes = std::uint64_t{256} << 10;

// What a term model builds to hold its operator (with its components when
// it has them) in `format`; nothing for an operator model, whose operators
// are stored, or for builds its caches hold.
void plan_model_builds(CommandPlan& plan, const ModelOperators& ops, StorageFormat format) {
  if (!ops.term()) return;
  if (format == StorageFormat::Dia) ops.walk_diagonals();
  const bool fixed = !holds(fixed_formats(ops), format);
  const bool family = ops.components > 0 && !holds(family_formats(ops), format);
  if (fixed) plan_operator(plan, ops.fixed(), format, "the model's operator");
  if (family)
    plan_operator(plan, ops.extent(ops.counts().component_entries), format,
                  "the model's component operators");
  if (fixed || family) {
    // The cache outlives the call: under an address-space limit its arrays'
    // mappings and the small blocks its build leaves in the heap keep room
    // beside its bytes, which a repetition of the call no longer has.
    plan.hold("the room beside the model's cache", reserved_address_space(kCacheRoomBytes), 1);
    plan.advise("a particle or symmetry sector of the model's basis makes its operator smaller");
  }
}

// The operator at a parameter map made in `format` (the model's
// `materialize`): a copy of the fixed operator, or with components the
// components' entries listed, summed and added to the fixed operator.
void plan_resolved_operator(CommandPlan& plan, const ModelOperators& ops, StorageFormat format) {
  if (format == StorageFormat::Dia) ops.walk_diagonals();
  if (ops.stored_model() == nullptr) {
    plan.hold("the operator at the parameters", operator_bytes(ops.sum(), format), 1);
    if (ops.components == 0) return;
    plan.hold("its sum of components", operator_bytes(ops.sum(), format), 1);
    plan.hold("the components' entries", ops.counts().component_entries, kTripletBytes);
    return;
  }
  // A stored model's operators are held already: what the call makes is
  // counted from the entries they keep. The list of the components' entries
  // is gone once their sum is built, and the sum once it is added to the
  // fixed operator, so beside the result only the larger of the two is
  // held at once.
  const ModelOperators::Kept& kept = ops.kept();
  const std::uint64_t components = ops.components == 0 ? 0 : kept.component_entries;
  plan.hold("the operator at the parameters",
            operator_bytes(ops.kept_extent(saturating_add(kept.fixed_entries, components)), format), 1);
  if (ops.components == 0) return;
  const std::uint64_t listed = saturating_mul(components, kTripletBytes);
  const std::uint64_t summed = operator_bytes(ops.kept_extent(components), format);
  if (listed >= summed) {
    plan.hold("the components' entries", components, kTripletBytes);
  } else {
    plan.hold("its sum of components", summed, 1);
  }
}

// Vectors copied in, their images and those joined for the answer; then,
// once the copies are gone, the answered vectors with the answer's text:
// the larger of the two.
void plan_vector_answer(CommandPlan& plan, std::uint64_t inputs, std::uint64_t outputs,
                        std::uint64_t length);

// The bytes plan_vector_answer holds.
std::uint64_t vector_answer_bytes(std::uint64_t inputs, std::uint64_t outputs, std::uint64_t length) {
  CommandPlan plan;
  plan_vector_answer(plan, inputs, outputs, length);
  return plan.peak_bytes();
}

// The advice of a batch of `count` vectors a call.
std::string fewer_vectors(std::uint64_t count, std::uint64_t now) {
  return "give at most " + std::to_string(count) + " vectors a call (now " + std::to_string(now) + ")";
}

// A batch of `count` vectors of `length` answered as `outputs_each` vectors
// each (its output times): the output times, then the vectors, a call that
// fits, as far as the answer dominates the plan.
void advise_answered_batch(CommandPlan& plan, std::uint64_t count, std::uint64_t outputs_each,
                           std::uint64_t length) {
  plan.advise_count(
      outputs_each,
      [=](std::uint64_t times) { return vector_answer_bytes(count, saturating_mul(times, count), length); },
      [=](std::uint64_t times) {
        return "name at most " + std::to_string(times) + " output times a call (now " +
               std::to_string(outputs_each) + "), the same vectors evolved to the others in further calls";
      });
  // Fewer vectors where one output time each is asked for (fewer times
  // come first otherwise).
  if (outputs_each == 1) {
    plan.advise_count(
        count, [=](std::uint64_t c) { return vector_answer_bytes(c, c, length); },
        [=](std::uint64_t c) { return fewer_vectors(c, count); });
  }
}

void plan_vector_answer(CommandPlan& plan, std::uint64_t inputs, std::uint64_t outputs,
                        std::uint64_t length) {
  const std::uint64_t values = saturating_mul(outputs, length);
  const std::uint64_t copies =
      saturating_add(saturating_mul(saturating_mul(inputs, length), sizeof(Complex)),
                     saturating_mul(values, 2 * sizeof(Complex)));
  if (saturating_mul(values, sizeof(Complex) + kAnsweredComplexBytes) >= copies) {
    plan_vectors(plan, "the answered vectors", outputs, length, true);
  } else {
    plan_vectors(plan, "the copied vectors", inputs, length, false);
    plan_vectors(plan, "the answered vectors and their copies", saturating_mul(outputs, 2), length, false);
  }
}

// An "operator" answer of `entries` entries: listed and copied into the
// answer, then written once the list is gone.
void plan_operator_answer(CommandPlan& plan, std::uint64_t entries) {
  plan.hold("the answered entries", entries, kTripletBytes);
  plan.hold_text("the answer's text", entries, std::max(kTripletBytes, kAnsweredEntryBytes));
}

// The source and parent of a projector in the order the projector cache
// judges them: both handle texts, then both registrations.
std::pair<SharedModel, SharedModel> projector_pair(std::string_view source, std::string_view parent) {
  const std::uint64_t source_number = parse_handle(HandleKind::Model, source);
  const std::uint64_t parent_number = parse_handle(HandleKind::Model, parent);
  SharedModel from = model_registry().find(source_number);
  if (!from) throw not_registered(HandleKind::Model, source_number, source);
  SharedModel to = model_registry().find(parent_number);
  if (!to) throw not_registered(HandleKind::Model, parent_number, parent);
  return {std::move(from), std::move(to)};
}

// The refusals of building the projector of a pair that the models decide,
// in the projector's order: the variant pair, then the two bases' lattices
// and encodings (a sector source's chain against the parent's).
void judge_projector_models(const RegisteredModel& source, const RegisteredModel& parent, bool embedding) {
  const ModelView from = model_view(source);
  const ModelView to = model_view(parent);
  refuse_projector_pair(from, to, embedding);
  if (from.kind == ModelKind::PackedTerm) judge_overlap(from.packed->basis(), to.packed->basis());
  if (from.kind == ModelKind::WideTerm) judge_overlap(from.wide->basis(), to.wide->basis());
  if (from.kind == ModelKind::PackedSector) require_chain_encoding(from.packed->basis(), to.packed->basis());
}

bool projector_cached(std::string_view source, std::string_view parent, bool embedding) {
  const ProjectorKey key{parse_handle(HandleKind::Model, source), parse_handle(HandleKind::Model, parent),
                         embedding};
  const ProjectorCache& cache = projector_cache();
  std::shared_lock lock(cache.mutex);
  return cache.map.find(key) != cache.map.end();
}

// The stored entries of the projector of `source` into its parent: those
// of the cached projector when there is one; else one a source state for
// an embedding or a term basis that is not symmetry reduced, and for a
// reduced one the states of the orbits its states stand for (the orbit
// sizes it keeps); a sector's columns spread over their states, which only
// the build counts (one a column here).
std::uint64_t projector_entries(const RegisteredModel& source, std::string_view source_handle,
                                std::string_view parent_handle, bool embedding) {
  const ProjectorKey key{parse_handle(HandleKind::Model, source_handle),
                         parse_handle(HandleKind::Model, parent_handle), embedding};
  {
    const ProjectorCache& cache = projector_cache();
    std::shared_lock lock(cache.mutex);
    if (const auto found = cache.map.find(key); found != cache.map.end())
      return found->second->row_indices().size();
  }
  const auto orbit_states = [&](const auto& basis) {
    const std::uint64_t k = basis.len();
    if (embedding || !symmetry_reduced(basis)) return k;
    std::uint64_t states = 0;
    for (std::uint64_t i = 0; i < k; ++i)
      states = saturating_add(states, basis.transition_orbit_size(basis.state(i)));
    return std::max(states, k);
  };
  const ModelView view = model_view(source);
  if (view.kind == ModelKind::PackedTerm) return orbit_states(view.packed->basis());
  if (view.kind == ModelKind::WideTerm) return orbit_states(view.wide->basis());
  return source.dimension();
}

// The projector from a source into its parent, built unless cached, of
// `entries` stored entries (its columns when nothing better is known: a
// sector's columns spread over their states, which only the build counts).
void plan_projector(CommandPlan& plan, bool cached, std::uint64_t stored) {
  if (cached) return;
  const std::uint64_t entries = std::max(stored, std::uint64_t{1});
  plan.hold("the basis projector", entries, kProjectorEntryBytes);
  plan.hold("its build", entries, kProjectorBuildBytes - kProjectorEntryBytes);
}

// The model of a request of terms, and the terms typed, as the handlers
// take them; none for an operator model, which refuses terms at once.
struct TermsOnModel {
  SharedModel model;
  ModelView view;
  std::vector<OperatorSpec> terms;
};
std::optional<TermsOnModel> terms_on_model(std::string_view handle,
                                           const std::vector<TermRequest>& requests,
                                           bool particle_conservation = false) {
  TermsOnModel on{registered_model(handle), {}, typed_terms(requests)};
  on.view = model_view(*on.model);
  if (on.view.kind == ModelKind::Operator) return std::nullopt;
  // Every coupling's sites and letters, whatever the batch reaches.
  refuse_model_terms_off_lattice(*on.model, on.terms, particle_conservation);
  return on;
}

// The operator of request terms on a term model's basis, or on a sector's
// parent basis, from a sample of its columns.
OperatorExtent terms_extent(const ModelView& view, const std::vector<OperatorSpec>& terms) {
  const auto extent = [&](const auto& m) {
    const std::uint64_t n = m.basis().len();
    const ColumnSample s = m.sample_terms(m.prepare_terms(terms));
    return OperatorExtent{n, n, s.estimated_entries(n), s.diagonals, !s.complex};
  };
  return view.packed ? extent(*view.packed) : extent(*view.wide);
}

// The length refusal of applying a model's operator (or of the operator at
// parameters) to a vector of `length` values, with the text of the route
// the handler takes: a term model without components applies its cached
// operator through the batch rule, the others apply the model's operators
// (their normal action) or the operator they materialise.
void refuse_application_length(const ModelOperators& ops, OperatorActionRequest action, std::size_t length) {
  if ((ops.term() && ops.components == 0) || action != OperatorActionRequest::Normal)
    interop::require_action_input_length(ops.dimension, length);
  require_apply_lengths(Shape{ops.dimension, ops.dimension}, length, ops.dimension);
}

}  // namespace

CommandPlan plan_command(const command::MaterializeModel& request) {
  const SharedModel model = registered_model(request.handle);
  judge_parameters(*model, request.parameters);
  const ModelOperators ops(*model);
  const auto in_format = [&](StorageFormat format) {
    CommandPlan plan;
    plan_model_builds(plan, ops, format);
    plan_resolved_operator(plan, ops, format);
    plan_operator_answer(plan, ops.sum().entries);
    return plan;
  };
  return with_compressed_advice(in_format(request.format), request.format,
                                [&] { return in_format(StorageFormat::Csc); });
}

CommandPlan plan_command(const command::ProjectOperatorModel& request) {
  const SharedModel model = registered_model(request.handle);
  check_matrix_request(request.projector);
  const std::uint64_t n = model->dimension();
  const std::uint64_t rows = request.projector.shape[0];
  const std::uint64_t k = request.projector.shape[1];
  require_projection_shape(Shape{n, n}, Shape{rows, k});
  const ModelOperators ops(*model);
  CommandPlan plan;
  plan_model_builds(plan, ops, StorageFormat::Csc);
  // The projector in csc from its listed entries; for the fixed operator
  // and each component A P, P^H, P^H A P and its Hermitian part, each with
  // a pointer a column; the projected model keeps one of them each.
  const std::uint64_t p_entries = request.projector.entries.size();
  plan.hold("the projector's entries", p_entries, kTripletBytes);
  plan_operator(plan, OperatorExtent{n, k, p_entries, 0, false}, StorageFormat::Csc, "the projector");
  const std::uint64_t per_column = n == 0 ? 0 : ops.sum().entries / n + 1;
  const std::uint64_t projected_entries =
      std::min(saturating_mul(p_entries, per_column), saturating_mul(k, k));
  const OperatorExtent projected{k, k, projected_entries, 0, false};
  const std::uint64_t operators = ops.components + 1;
  plan.hold("the projected operators",
            saturating_mul(operators, operator_bytes(projected, StorageFormat::Csc)), 1);
  plan.hold("their products", operator_bytes(projected, StorageFormat::Csc), 4);
  return plan;
}

CommandPlan plan_command(const command::MaterializeTermsModel& request) {
  CommandPlan plan;
  const ModelChecks checks = model_checks(request.checks);
  const std::optional<TermsOnModel> on = terms_on_model(request.handle, request.terms, checks.particle_conservation);
  if (!on) return plan;
  const auto& [model, view, listed] = *on;
  const auto& terms = listed;
  // A sector model checks the terms and builds them on its parent.
  const auto verify = [&](const auto& m) {
    // A basis that calls host code is checked by the build alone, so that
    // its callbacks run once.
    if (calls_host_code(m.basis())) return;
    OperatorBuilder(m.basis(), m.basis())
        .terms(m.prepare_terms(terms))
        .particle_conservation(checks.particle_conservation)
        .symmetry_compatibility(checks.symmetry_compatibility)
        .verify();
  };
  if (view.kind == ModelKind::PackedTerm) verify(*view.packed);
  if (view.kind == ModelKind::WideTerm) verify(*view.wide);
  // Then the build's walk and its Hermiticity test, where the first
  // columns decide them.
  const auto walk = [&](const auto& m) { judge_terms_walk(m.basis(), m.prepare_terms(terms), checks.hermiticity); };
  if (view.kind == ModelKind::PackedTerm) walk(*view.packed);
  if (view.kind == ModelKind::WideTerm) walk(*view.wide);
  const OperatorExtent extent = terms_extent(view, terms);
  const StorageFormat format = view.term_model() ? request.format : StorageFormat::Csc;
  const std::uint64_t answered =
      view.term_model() ? extent.entries : std::min(extent.entries, saturating_mul(view.dimension, view.dimension));
  const auto in_format = [&](StorageFormat built) {
    CommandPlan out;
    plan_operator(out, extent, built, "the terms' operator");
    plan_operator_answer(out, answered);
    return out;
  };
  return with_compressed_advice(in_format(format), format, [&] { return in_format(StorageFormat::Csc); });
}

CommandPlan plan_command(const command::MaterializeComponentModel& request) {
  const SharedModel model = registered_model(request.handle);
  const ModelOperators ops(*model);
  std::visit(Overloaded{
                 [&](const PackedOperatorModel& m) {
                   if (m.components()) {
                     require_component_name(m.components()->components(), request.name);
                   } else {
                     require_component_name(std::vector<QuantumComponent>{}, request.name);
                   }
                 },
                 [&]<class B>(const EdModel<B>& m) { require_component_name(m.components(), request.name); },
                 [&](const auto& sector) {
                   if (sector.inner.components()) {
                     require_component_name(sector.inner.components()->components(), request.name);
                   } else {
                     require_component_name(std::vector<QuantumComponent>{}, request.name);
                   }
                 },
             },
             model->value());
  CommandPlan plan;
  plan_model_builds(plan, ops, request.format);
  const OperatorExtent one = ops.extent(ops.counts().component_entries);
  plan.hold("the component", operator_bytes(one, request.format), 1);
  plan_operator_answer(plan, one.entries);
  return plan;
}

CommandPlan plan_command(const command::ApplyModel& request) {
  const SharedModel model = registered_model(request.handle);
  judge_parameters(*model, request.parameters);
  const ModelOperators ops(*model);
  const std::size_t count = request.vectors.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = request.vectors.vector(i).size();
    if (length != ops.dimension) refuse_application_length(ops, request.action, length);
  }
  // An empty batch answers at once: nothing is built.
  if (count == 0) return {};
  CommandPlan plan;
  plan_model_builds(plan, ops, StorageFormat::MatrixFree);
  // Other actions than the normal one materialise the operator at the
  // parameters, but on a term model without components.
  if (request.action != OperatorActionRequest::Normal && (!ops.term() || ops.components > 0))
    plan_resolved_operator(plan, ops, StorageFormat::MatrixFree);
  plan_vector_answer(plan, count, count, ops.dimension);
  return plan;
}

CommandPlan plan_command(const command::MatrixElementsModel& request) {
  const SharedModel model = registered_model(request.handle);
  const std::size_t rows = request.left_vectors.size();
  const std::size_t cols = request.right_vectors.size();
  judge_matrix_element_batches(rows, cols, request.diagonal);
  judge_parameters(*model, request.parameters);
  const ModelOperators ops(*model);
  const Shape shape{ops.dimension, ops.dimension};
  // Where the pairs are judged (every pair, or none of an empty batch).
  if (request.diagonal || (rows > 0 && cols > 0)) {
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t ket = request.diagonal ? request.right_vectors.vector(i).size() : ops.dimension;
      measure::require_matrix_element_lengths(shape, request.left_vectors.vector(i).size(), ket);
    }
    for (std::size_t j = 0; !request.diagonal && j < cols; ++j)
      measure::require_matrix_element_lengths(shape, ops.dimension, request.right_vectors.vector(j).size());
  }
  // No pair answers at once: nothing is built.
  const std::uint64_t values = request.diagonal ? rows : saturating_mul(rows, cols);
  if (values == 0) return {};
  CommandPlan plan;
  plan_model_builds(plan, ops, StorageFormat::MatrixFree);
  plan.hold("the matrix elements", values, sizeof(Complex) + kAnsweredComplexBytes);
  plan_vectors(plan, "the applied vectors", 2, ops.dimension, false);
  return plan;
}

CommandPlan plan_command(const command::MeasureModel& request) {
  const SharedModel model = registered_model(request.handle);
  const ModelOperators ops(*model);
  const Shape shape{ops.dimension, ops.dimension};
  const bool expectation = request.measurement == MeasurementRequest::Expectation;
  // Sample by sample, as the handler meets them: its parameters, then its
  // length.
  for (const MeasurementSampleRequest& sample : request.samples) {
    const bool pure = sample.index() == 0;
    const auto& values = pure ? std::get<0>(sample).values : std::get<1>(sample).values;
    judge_parameters(*model, pure ? std::get<0>(sample).parameters : std::get<1>(sample).parameters);
    if (pure && expectation) measure::require_expectation_length(shape, values.size());
    if (pure && !expectation) measure::require_fluctuation_length(shape, values.size());
    if (!pure && expectation) measure::require_density_expectation_length(shape, values.size());
    if (!pure && !expectation) measure::require_density_fluctuation_length(shape, values.size());
  }
  // No sample answers at once: nothing is built.
  if (request.samples.empty()) return {};
  CommandPlan plan;
  plan_model_builds(plan, ops, StorageFormat::MatrixFree);
  plan_vectors(plan, "the applied vectors", 4, ops.dimension, false);
  return plan;
}

CommandPlan plan_command(const command::AnalyzeSubsystemModel& request) {
  const SharedModel source = registered_model(request.handle);
  const SharedModel parent = registered_model(request.parent_handle);
  const bool own = own_operator_parent(*source, *parent);
  // An operator model read through the term model of its basis is judged
  // as that term model, its projector built for the command.
  const EdModel<PackedBasis>* basis = own ? own_parent_basis(*parent) : nullptr;
  const ModelView parent_view = basis ? packed_term_view(*basis) : model_view(*parent);
  // The layout, the answer's size and every sample's length, before the
  // projector is built (a projector's own refusals come from its build).
  if (!own) judge_projector_models(*source, *parent, request.embedding);
  const SubsystemDimensions sides =
      judge_subsystem_analysis(source->dimension(), parent_view, request, own && !basis);
  CommandPlan plan;
  if (!own || basis) {
    plan_projector(plan, !own && projector_cached(request.handle, request.parent_handle, request.embedding),
                   source->dimension());
  }
  if (!request.samples.empty()) {
    // Each sample answers its two reduced density matrices.
    const std::uint64_t a = saturating_mul(sides.retained, sides.retained);
    const std::uint64_t b = saturating_mul(sides.environment, sides.environment);
    // A sample lifted, placed in the product space, given its phases and
    // traced (a density by its eigenvectors, one at a time), its reduced
    // matrices diagonalised densely, beside the densities of the samples
    // before it; then the answer's text beside the densities.
    const std::uint64_t full = sides.full;
    const std::uint64_t lift = parent->dimension();
    const auto samples_plan = [=](std::uint64_t samples) {
      const std::uint64_t held = saturating_mul(saturating_add(a, b), samples);
      CommandPlan work;
      plan_vectors(work, "a sample's vectors", 4, full, false);
      plan_vectors(work, "its lift", 1, lift, false);
      work.hold("a reduced density matrix's eigen-solve", std::max(a, b), 4 * sizeof(Complex));
      work.hold("the answered density matrices", held, sizeof(Complex));
      CommandPlan answer;
      plan_vectors(answer, "the answered density matrices", 1, held, true);
      return work.peak_bytes() >= answer.peak_bytes() ? work : answer;
    };
    plan.include(samples_plan(request.samples.size()));
    plan.advise_count(
        request.samples.size(), [=](std::uint64_t samples) { return samples_plan(samples).peak_bytes(); },
        [now = request.samples.size()](std::uint64_t samples) {
          return "name at most " + std::to_string(samples) + " samples a call (now " + std::to_string(now) + ")";
        });
  }
  return plan;
}

CommandPlan plan_command(const command::ApplyTermsModel& request) {
  CommandPlan plan;
  const std::optional<TermsOnModel> on = terms_on_model(request.handle, request.terms);
  if (!on) return plan;
  const auto& [model, view, terms] = *on;
  judge_applied_terms(*model, terms);
  const std::uint64_t n = view.dimension;
  for (std::size_t i = 0; i < request.vectors.size(); ++i) {
    const std::size_t length = request.vectors.vector(i).size();
    if (view.kind == ModelKind::PackedTerm) interop::require_action_input_length(n, length);
    require_apply_lengths(Shape{n, n}, length, n);
  }
  // An empty batch answers at once, its terms judged on the basis (or a
  // sector's parent basis) but nothing built.
  if (request.vectors.size() == 0) return plan;
  // The terms' operator: on the model's basis in matrix_free, or for a
  // sector on its parent's basis in csc, then compressed.
  plan_operator(plan, terms_extent(view, terms),
                view.term_model() ? StorageFormat::MatrixFree : StorageFormat::Csc, "the terms' operator");
  const std::size_t count = request.vectors.size();
  plan_vector_answer(plan, count, count, n);
  return plan;
}

CommandPlan plan_command(const command::ProjectorModel& request) {
  const auto [source, parent] = projector_pair(request.handle, request.parent_handle);
  judge_projector_models(*source, *parent, request.embedding);
  // The projector's entries, built unless cached, and their answer.
  const std::uint64_t entries =
      projector_entries(*source, request.handle, request.parent_handle, request.embedding);
  CommandPlan plan;
  plan_projector(plan, projector_cached(request.handle, request.parent_handle, request.embedding), entries);
  plan_operator_answer(plan, entries);
  return plan;
}

CommandPlan plan_command(const command::ApplyProjectorModel& request) {
  const auto [source, parent] = projector_pair(request.handle, request.parent_handle);
  judge_projector_models(*source, *parent, request.embedding);
  const std::uint64_t k = source->dimension();
  const std::uint64_t n = parent->dimension();
  const bool lift = request.action == ProjectorActionRequest::Lift;
  for (std::size_t i = 0; i < request.vectors.size(); ++i) {
    const std::size_t length = request.vectors.vector(i).size();
    if (lift) {
      require_apply_lengths(Shape{n, k}, length, n);
    } else {
      require_projection_lengths(n, k, length, k);
    }
  }
  // An empty batch answers at once: no projector is built.
  if (request.vectors.size() == 0) return {};
  CommandPlan plan;
  if (!projector_cached(request.handle, request.parent_handle, request.embedding))
    plan_projector(plan, false,
                   projector_entries(*source, request.handle, request.parent_handle, request.embedding));
  const std::size_t count = request.vectors.size();
  const std::uint64_t length = lift ? n : k;
  plan_vector_answer(plan, count, count, length);
  plan.advise_count(
      count, [=](std::uint64_t c) { return vector_answer_bytes(c, c, length); },
      [=](std::uint64_t c) { return fewer_vectors(c, count); });
  return plan;
}

CommandPlan plan_command(const command::ApplyTermsBetweenModels& request) {
  const SharedModel source = registered_model(request.source_handle);
  const SharedModel target = registered_model(request.target_handle);
  std::vector<OperatorSpec> terms = typed_terms(request.terms);
  const auto wide = [](const RegisteredModel& m) {
    return std::holds_alternative<EdModel<WidePackedBasis>>(m.value()) ||
           std::holds_alternative<RegisteredProjectedBasisModel<WidePackedBasis>>(m.value());
  };
  // The local subspaces, with their refusals, as the handler takes them;
  // then each vector against the source: lifted by a sector's projector,
  // else carried from the source basis.
  const auto judge = [&](const auto& from, const auto& to) {
    from.model.require_cross_basis(to.model);
    // Every coupling's sites and letters, as the target's permutation reads
    // them, whatever the batch reaches (an empty batch carries nothing).
    to.model.prepare_terms(terms);
    const std::uint64_t basis = from.model.basis().len();
    for (std::size_t i = 0; i < request.vectors.size(); ++i) {
      const std::size_t length = request.vectors.vector(i).size();
      if (from.projector) {
        require_apply_lengths(from.projector->shape(), length, from.projector->parent_dimension());
      } else if (length != basis) {
        refuse_sector_shift_lengths();
      }
    }
    return std::pair{basis, to.model.basis().len()};
  };
  const auto [from_basis, to_basis] =
      wide(*source) && wide(*target) ? judge(source->wide_local_subspace(), target->wide_local_subspace())
                                     : [&] {
                                         const auto from = source->local_subspace();
                                         const auto to = target->local_subspace();
                                         return judge(from, to);
                                       }();
  CommandPlan plan;
  const std::size_t count = request.vectors.size();
  plan_vectors(plan, "the lifted vectors", count, from_basis, false);
  plan_vectors(plan, "the carried vectors", count, to_basis, false);
  plan_vector_answer(plan, count, count, target->dimension());
  return plan;
}

CommandPlan plan_command(const command::EighModel& request) {
  const SharedModel model = registered_model(request.handle);
  const bool complex_coefficients = judge_parameters(*model, request.parameters);
  refuse_non_hermitian_solve(*model);
  const ModelOperators ops(*model);
  CommandPlan plan;
  // The dense matrix is held by plan_dense_solve; a term model builds its
  // rows first, and with components one dense matrix each.
  if (ops.term() && ops.components == 0 && !holds(fixed_formats(ops), StorageFormat::Dense))
    plan.hold("the model's rows", operator_bytes(ops.fixed(), StorageFormat::Csr), 1);
  if (ops.components > 0) {
    plan.hold_matrix("the component matrices", saturating_mul(ops.dimension, ops.components + 1),
                     ops.dimension, sizeof(Complex));
  }
  plan_dense_solve(plan, ops.dimension, request.eigenvectors, ops.counts().complex || complex_coefficients);
  return plan;
}

CommandPlan plan_command(const command::EigshModel& request) {
  const SharedModel model = registered_model(request.handle);
  // The handler's first step: the settings against the dimension.
  judge_solver_settings(request.solver, model->dimension());
  const bool complex_coefficients = judge_parameters(*model, request.parameters);
  refuse_non_hermitian_solve(*model);
  const ModelOperators ops(*model);
  CommandPlan plan;
  // A term model without components solves "matrix_free" by applying its
  // terms on the fly above the stored size (on a basis without host
  // callbacks), building nothing.
  const bool on_the_fly =
      request.format == StorageFormat::MatrixFree && ops.term() && ops.components == 0 &&
      ops.dimension > kStoredUpToDimension && (ops.packed ? ops.packed->hermiticity() : ops.wide->hermiticity()) &&
      !(ops.packed ? calls_host_code(ops.packed->basis()) : calls_host_code(ops.wide->basis()));
  if (!on_the_fly) plan_model_builds(plan, ops, request.format);
  // An operator model, and a family, make the operator at the parameters.
  if (!ops.term() || ops.components > 0) plan_resolved_operator(plan, ops, request.format);
  plan_partial_solve(plan, ops.dimension, request.solver, ops.counts().complex || complex_coefficients, true,
                     request.format == StorageFormat::MatrixFree);
  return plan;
}

CommandPlan plan_command(const command::EvolveModel& request) {
  const SharedModel model = registered_model(request.handle);
  const std::size_t count = request.vectors.size();
  judge_static_evolution(request.evolution);
  judge_parameters(*model, request.parameters);
  // An empty batch answers its times at once: nothing is built.
  if (count == 0) return {};
  const ModelOperators ops(*model);
  const Shape shape{ops.dimension, ops.dimension};
  if (model->not_hermitian || model->not_hermitian_unchecked) {
    solve::require_evolution_state(shape, request.vectors.vector(0).size(), 0, count);
    refuse_non_hermitian_solve(*model);
  }
  // The first vector is judged before the operator's Hermitian test, the
  // others after it: they are judged here when the model's build has passed
  // that test already (a term model built with it, without components) or
  // the stored operator passes it.
  const auto* stored = std::get_if<PackedOperatorModel>(&model->value());
  const bool hermitian =
      (ops.term() && ops.components == 0 &&
       (ops.packed ? ops.packed->hermiticity() : ops.wide->hermiticity())) ||
      (stored != nullptr && ops.components == 0 && stored->fixed().is_hermitian(kHermitianTolerance));
  for (std::size_t c = 0; c < (hermitian ? count : std::min<std::size_t>(count, 1)); ++c)
    solve::require_evolution_state(shape, request.vectors.vector(c).size(), c, count);
  // The trajectory's size is judged by the plan below, which names the
  // output times a call may have.
  const std::uint64_t times = request.evolution.times.size();
  CommandPlan plan;
  // What the call chooses is named first where it fits, the part that
  // dominates first: the output times or vectors of the answer, or the
  // Krylov dimension.
  const std::uint64_t n = ops.dimension;
  const std::uint64_t krylov = request.evolution.krylov_dimension;
  const auto krylov_bytes = [n](std::uint64_t k) {
    return saturating_mul(saturating_mul(saturating_add(k, 2), n), sizeof(Complex));
  };
  const auto smaller_krylov = [&plan, krylov, krylov_bytes] {
    plan.advise_count(
        krylov, krylov_bytes,
        [krylov](std::uint64_t k) {
          return "a krylov_dimension of " + std::to_string(k) + " (now " + std::to_string(krylov) +
                 ") fits, at the cost of more substeps";
        },
        kLeastAdvisedKrylov);
  };
  const bool answer_dominates = vector_answer_bytes(count, saturating_mul(times, count), n) >= krylov_bytes(krylov);
  if (!answer_dominates) smaller_krylov();
  advise_answered_batch(plan, count, times, n);
  if (answer_dominates) smaller_krylov();
  plan_model_builds(plan, ops, StorageFormat::MatrixFree);
  if (!ops.term() || ops.components > 0) plan_resolved_operator(plan, ops, StorageFormat::MatrixFree);
  plan_vectors(plan, "the Krylov vectors", saturating_add(krylov, 2), n, false);
  plan_vector_answer(plan, count, saturating_mul(times, count), n);
  // Its projections' small solves take the dense library's workspace only
  // where it is mapped or the plan leaves room for it.
  plan.leave_room_spare();
  return plan;
}

CommandPlan plan_command(const DriveEvolutionRequest& request) {
  const SharedModel model = registered_model(request.handle);
  judge_drive_components(*model, request.component_names);
  const std::size_t count = request.vectors.size();
  judge_evolution_controls(request.evolution);
  solve::validate_initial_time(request.evolution.times, request.initial_time);
  // A model without components refuses the drive before its operator is
  // built, then each state's length, then a model of no state.
  judge_drive_components_present(*model);
  const ModelOperators ops(*model);
  CommandPlan plan;
  for (std::size_t c = 0; c < count; ++c)
    solve::require_time_dependent_state(Shape{ops.dimension, ops.dimension},
                                        request.vectors.vector(c).size());
  DrivenGenerator::require_dimension(ops.dimension);
  // An empty batch answers its times at once: nothing is built.
  if (count == 0) return plan;
  const std::uint64_t times = request.evolution.times.size();
  plan_model_builds(plan, ops, StorageFormat::MatrixFree);
  // The Runge-Kutta stages and trial steps the batch shares, and each
  // column's copy, state and trial result.
  plan_vectors(plan, "the integrator's vectors", saturating_add(12, saturating_mul(3, count)), ops.dimension,
               false);
  plan_vector_answer(plan, count, saturating_mul(times, count), ops.dimension);
  advise_answered_batch(plan, count, times, ops.dimension);
  return plan;
}

}  // namespace talvo::capi
