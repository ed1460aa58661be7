// The plans of the commands on explicit operators: operator, block and
// archive models, operator expressions, Lanczos decompositions, prepared
// exponential actions, Floquet analyses and spectral statistics.
//
// Every matrix of a request has a declared shape and every registered model
// its dimension, so what these commands build is counted before anything is
// built: operators by their stored entries (model_leaf.hpp,
// judge_operator_expression), dense n x n work by n, and answers by the
// widest text of their numbers, held twice (in the writer, which claims it
// before the first number is written, and in the copy handed to the host).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "archive/operator_archive.hpp"
#include "archive/zip_io.hpp"
#include "backend/blas_threads.hpp"
#include "block/block_ops.hpp"
#include "block/projected_block_ops.hpp"
#include "capi/command_plans.hpp"
#include "capi/matrix_from_request.hpp"
#include "capi/lanczos_commands.hpp"
#include "capi/model_leaf.hpp"
#include "capi/operator_expression.hpp"
#include "capi/plan_estimates.hpp"
#include "capi/prepared_expm_action.hpp"
#include "capi/registered_model.hpp"
#include "capi/registry.hpp"
#include "capi/request_limits.hpp"
#include "capi/solver_request.hpp"
#include "core/address_space.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/overloaded.hpp"
#include "core/parallel.hpp"
#include "core/smallest_key.hpp"
#include "dynamics/expm_multiply_parallel.hpp"
#include "dynamics/floquet.hpp"
#include "json/writer.hpp"
#include "measure/diagonal_ensemble.hpp"
#include "operator/exp_op.hpp"
#include "operator/operator_builder.hpp"
#include "operator/quantum_operator.hpp"
#include "solve/lanczos_ritz.hpp"

namespace talvo::capi {
namespace {

// ---------------------------------------------------------------- answers

// One real and one complex number of an answer's long runs, and one listed
// matrix entry {"row":i,"column":j,"value":[re,im]} with its separator.
constexpr std::uint64_t kNumberText = json::kAnsweredNumberBytes;
constexpr std::uint64_t kComplexText = 2 * json::Writer::kMaxComplexText;

std::uint64_t decimal_digits(std::uint64_t value) {
  std::uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

std::uint64_t entry_text(Shape shape) {
  constexpr std::uint64_t kKeys = sizeof(R"({"row":,"column":,"value":},)") - 1;
  return 2 *
         (kKeys + decimal_digits(shape.rows) + decimal_digits(shape.cols) + json::Writer::kMaxComplexText);
}

// The parts one stage of a command holds at once; a command whose stages
// follow each other holds the largest of them at its peak.
class Stage {
 public:
  Stage& hold(std::string what, std::uint64_t count, std::uint64_t element_size) {
    parts_.emplace_back(std::move(what), saturating_mul(count, element_size));
    total_ = saturating_add(total_, parts_.back().second);
    return *this;
  }
  // A part that is the answer's text, counted twice (the writer's and the
  // copy handed over).
  Stage& hold_text(std::string what, std::uint64_t count, std::uint64_t element_size) {
    hold(std::move(what), count, element_size);
    text_ = saturating_add(text_, parts_.back().second / 2);
    return *this;
  }
  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t text() const noexcept { return text_; }
  void into(CommandPlan& plan) const {
    for (const auto& [what, bytes] : parts_) plan.hold(what, bytes, 1);
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> parts_;
  std::uint64_t total_ = 0;
  std::uint64_t text_ = 0;
};

// Adds the largest of the stages to the plan, and admits the answer's text
// of the stage that writes it (held within that peak).
void hold_largest(CommandPlan& plan, std::initializer_list<const Stage*> stages) {
  const Stage* largest = *stages.begin();
  std::uint64_t text = 0;
  for (const Stage* stage : stages) {
    if (stage->total() > largest->total()) largest = stage;
    text = std::max(text, stage->text());
  }
  largest->into(plan);
  plan.admit_text(text);
}

// An operator answered as its entry list (command_operator_value): its
// triplets, the listed entries and their text.
void hold_answered_operator(Stage& stage, const std::string& what, Shape shape, std::uint64_t entries) {
  stage.hold(what + "'s listed entries", entries, sizeof(Triplet) + sizeof(MatrixEntry));
  stage.hold_text(what + "'s answer text", entries, entry_text(shape));
}

// ---------------------------------------------------------------- operators

// Bytes a banded build marks each offset (row - column) with: a byte for
// whether it holds an entry and the slot of its diagonal.
constexpr std::uint64_t kBandMarkBytes = 1 + sizeof(std::uint64_t);

// The storage of a banded operator of that shape and diagonals: each
// diagonal as long as a row, and its offset.
std::uint64_t banded_bytes(Shape shape, std::uint64_t diagonals) {
  return saturating_mul(diagonals, saturating_add(saturating_mul(shape.rows, sizeof(Complex)), 8));
}

// The storage of an explicit operator of that shape and entries in a format.
std::uint64_t stored_bytes(Shape shape, std::uint64_t entries, MatrixFormat format) {
  switch (format) {
    case MatrixFormat::Dense:
      return saturating_mul(saturating_mul(shape.rows, shape.cols), sizeof(Complex));
    case MatrixFormat::Csr:
      return compressed_bytes(shape.rows, entries);
    case MatrixFormat::Csc:
      return compressed_bytes(shape.cols, entries);
    case MatrixFormat::Dia: {
      // A stored diagonal of each offset present, each as long as a row.
      return banded_bytes(shape, std::min(entries, saturating_add(shape.rows, shape.cols == 0 ? 0 : shape.cols - 1)));
    }
    case MatrixFormat::MatrixFree:
      break;
  }
  return triplet_bytes(entries);
}

// The evaluated expression of a command: its operator, held to the end, and
// the intermediate operators its evaluation holds beside it.
struct Evaluated {
  OperatorEstimate estimate;
  Stage work;
};

Evaluated evaluated(const OperatorExpressionRequest& expression) {
  Evaluated out{judge_operator_expression(expression), {}};
  const std::uint64_t beside = saturating_add(out.estimate.bytes, kept_bytes(out.estimate));
  out.work.hold("the operator's evaluation", out.estimate.peak - std::min(out.estimate.peak, beside), 1);
  return out;
}

// The plan of a command on an evaluated expression: the operator, and the
// larger of its evaluation and what the command holds `after` it beside the
// operator (the command's other parts are added to the plan).
CommandPlan evaluated_plan(const Evaluated& op, const Stage& after = {}) {
  CommandPlan plan;
  plan.hold("the operator", op.estimate.bytes, 1);
  // A model's operator built now stays in its cache after the call, so
  // that a repetition, which finds it, plans that much less.
  const std::uint64_t kept = kept_bytes(op.estimate);
  if (kept > 0) plan.hold("the model's cached operator", kept, 1);
  hold_largest(plan, {&op.work, &after});
  return plan;
}

// The model of a handle, with the text of a failed lookup.
std::shared_ptr<const RegisteredModel> model_of(const std::string& handle) {
  return registered_model(handle);
}

// What `csc_operator_model` of registered models builds, each model once:
// nothing new for an operator model (its parts are shared), the csc
// operators of a term model's terms and components (kept by its cache).
void hold_model_builds(CommandPlan& plan, std::vector<std::shared_ptr<const RegisteredModel>> models,
                       const std::string& what) {
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  for (const auto& model : models) {
    if (std::holds_alternative<EdModel<PackedBasis>>(model->value()) ||
        std::holds_alternative<EdModel<WidePackedBasis>>(model->value())) {
      plan.hold(what, model_leaf_estimate(*model, MatrixFormat::Csc).peak, 1);
    }
  }
}

// ---------------------------------------------------------------- archives

// The names of a stored model's components and whether its fixed part has
// an entry, as its archive judges them.
void stored_components(const PackedOperatorModel& model, bool& nonzero_fixed, std::vector<std::string>& names) {
  // A compressed part lists every stored entry; dense and banded values
  // are listed when they are kept.
  const auto any_kept = [](const auto& values) {
    return std::any_of(values.begin(), values.end(), [](Complex v) { return entry_is_kept(v); });
  };
  nonzero_fixed = std::visit(Overloaded{
                                 [&](const Dense& d) { return any_kept(d.values); },
                                 [&](const Dia& d) { return any_kept(d.data); },
                                 [](const auto& compressed) { return !compressed.values.empty(); },
                             },
                             model.fixed().storage());
  if (const QuantumOperator* components = model.components()) {
    for (const QuantumComponent& c : components->components()) names.push_back(c.name);
  }
}

// ---------------------------------------------------------------- Floquet

// The analysis of an n x n one-period propagator held densely (Schur form,
// eigenvectors, residual products, effective Hamiltonian), answered with
// both matrices in `format`: the largest of its stages.
void plan_floquet_analysis(CommandPlan& plan, std::uint64_t n, MatrixFormat format,
                           std::uint64_t beside = 0) {
  const std::uint64_t square = saturating_mul(n, n);
  const Shape shape{n, n};
  Stage decomposition;
  decomposition.hold("the dense propagator", square, sizeof(Complex));
  decomposition.hold("its Schur decomposition", square, 3 * sizeof(Complex));
  decomposition.hold("the propagator's images of its Schur vectors", square, sizeof(Complex));
  decomposition.hold("the eigenvectors", square, sizeof(Complex));
  decomposition.hold("the drive's operators", beside, 1);
  Stage effective;
  effective.hold("the dense propagator", square, sizeof(Complex));
  effective.hold("the eigenvectors", square, 2 * sizeof(Complex));
  effective.hold("the dense effective Hamiltonian", square, sizeof(Complex));
  effective.hold("the answered matrices", 2, stored_bytes(shape, square, format));
  Stage answer;
  answer.hold("the answered matrices", 2, stored_bytes(shape, square, format));
  answer.hold("the eigenvectors", square, 2 * sizeof(Complex));
  answer.hold("the answered matrices' listed entries", square, 2 * sizeof(MatrixEntry) + sizeof(Triplet));
  Stage text;
  text.hold("the answered matrices' listed entries", square, 2 * sizeof(MatrixEntry));
  text.hold("the eigenvectors", square, sizeof(Complex));
  text.hold_text("the answer text", square, 2 * entry_text(shape) + kComplexText);
  text.hold_text("the quasienergies, eigenvalues and residuals", n, 4 * kNumberText);
  hold_largest(plan, {&decomposition, &effective, &answer, &text});
  // The dense library maps its workspace on first use: address space, which
  // runs out only under an address-space limit.
  plan.hold("the dense library's workspace", reserved_address_space(backend::blas_workspace_to_map()), 1);
}

// ---------------------------------------------------------------- blocks

// The block-diagonal or projected sum of models as `from_blocks` and
// `from_projected_blocks` assemble it: the fixed part and one operator per
// joined component name, each from its blocks' triplets, of `n` states and
// `entries` stored entries.
std::uint64_t joined_operators(const std::vector<std::shared_ptr<const RegisteredModel>>& models) {
  std::vector<std::string_view> names;
  for (const auto& model : models) {
    const PackedOperatorModel* packed = std::get_if<PackedOperatorModel>(&model->value());
    if (packed != nullptr && packed->components() != nullptr) {
      for (const QuantumComponent& c : packed->components()->components()) names.push_back(c.name);
    } else if (packed == nullptr) {
      std::visit(Overloaded{
                     [&]<class B>(const EdModel<B>& m) {
                       for (const PackedTermComponent& c : m.components()) names.push_back(c.name);
                     },
                     [&](const PackedOperatorModel&) {},
                     [&](const auto& sector) {
                       if (const QuantumOperator* components = sector.inner.components()) {
                         for (const QuantumComponent& c : components->components()) names.push_back(c.name);
                       }
                     },
                 },
                 model->value());
    }
  }
  std::sort(names.begin(), names.end());
  return 1 + static_cast<std::uint64_t>(std::unique(names.begin(), names.end()) - names.begin());
}

}  // namespace

// ---------------------------------------------------------------- models

CommandPlan plan_command(const command::CreateOperatorModel& request) {
  // A model is an operator on one space: a matrix part of another shape is
  // refused before anything is built.
  const char* const square = "a persistent operator model must be square";
  bool any_terms = false;
  for (const auto& c : request.components) {
    any_terms = any_terms || std::holds_alternative<TermComponentRequest>(c);
    if (const auto* matrix = std::get_if<MatrixComponentRequest>(&c))
      require_square_request(matrix->matrix, square);
  }
  if (request.static_operator) require_square_request(*request.static_operator, square);
  if (any_terms && !request.basis) {
    throw TalvoError::invalid_options("local-term operator components require a basis");
  }
  if (!request.static_operator && request.components.empty()) {
    throw TalvoError::invalid_options("an operator model requires a fixed operator or named components");
  }
  // The parts as they are built (components in their order, then the fixed
  // part), then the components' names, shapes and defaults and the fixed
  // part's shape against theirs. Term components are built on the basis of
  // a term model without terms, all of them held at once.
  CommandPlan plan;
  if (any_terms) {
    // What the components' terms decide comes before whether their basis
    // can be held.
    for (const auto& c : request.components)
      if (const auto* terms = std::get_if<TermComponentRequest>(&c)) judge_term_component_faults(request, *terms);
    command::CreateModel basis_model{*request.basis, {}, {}, request.site_permutation, request.checks};
    plan.include(plan_command(basis_model));
  }
  std::uint64_t largest_triplets = 0;
  std::uint64_t largest_build = 0;
  bool known = true;
  std::vector<QuantumOperator::Outline> outlines;
  const auto matrix_part = [&](const MatrixRequest& matrix, const char* what) {
    check_matrix_request(matrix);
    const Shape shape{matrix.shape[0], matrix.shape[1]};
    plan.hold(what, compressed_bytes(shape.cols, matrix.entries.size()), 1);
    largest_triplets = std::max<std::uint64_t>(largest_triplets, matrix.entries.size());
    return shape;
  };
  for (const auto& c : request.components) {
    if (const auto* matrix = std::get_if<MatrixComponentRequest>(&c)) {
      outlines.push_back(
          {matrix->name, matrix_part(matrix->matrix, "the matrix components"), matrix->default_coefficient});
    } else {
      const auto& terms = std::get<TermComponentRequest>(c);
      bool exact = false;
      const OperatorExtent extent = judge_term_component(request, terms, exact);
      known = known && exact;
      outlines.push_back({terms.name, Shape{extent.rows, extent.cols}, terms.default_coefficient});
      // Its csc operator, and what the largest build holds beside it.
      CommandPlan build;
      plan_operator(build, extent, StorageFormat::Csc);
      const std::uint64_t bytes = operator_bytes(extent, StorageFormat::Csc);
      plan.hold("the term components' operators", bytes, 1);
      largest_build = std::max(largest_build, build.peak_bytes() - std::min(build.peak_bytes(), bytes));
    }
  }
  std::optional<Shape> fixed;
  if (request.static_operator) fixed = matrix_part(*request.static_operator, "the fixed operator");
  if (known && !outlines.empty()) {
    QuantumOperator::require_outlines(outlines);
    if (fixed) PackedOperatorModel::require_equal_shapes(*fixed, outlines.front().shape);
  }
  plan.hold("a term component's build", largest_build, 1);
  // A model of components alone gets an empty fixed part of their shape.
  if (!request.static_operator && !outlines.empty()) {
    plan.hold("the empty fixed operator", compressed_bytes(outlines.front().shape.cols, 0), 1);
  }
  plan.hold("a matrix part's triplets", triplet_bytes(largest_triplets), 1);
  return plan;
}

CommandPlan plan_command(const command::CreateProjectedBlockModel& request) {
  std::vector<std::shared_ptr<const RegisteredModel>> models;
  std::vector<Shape> blocks;
  std::vector<Shape> projectors;
  CommandPlan plan;
  Stage built;
  std::uint64_t projector_entries = 0;
  std::uint64_t block_entries = 0;
  std::uint64_t summed_entries = 0;
  for (const ProjectedBlockRequest& block : request.blocks) {
    models.push_back(model_of(block.handle));
    check_matrix_request(block.projector);
    const std::uint64_t d = models.back()->dimension();
    blocks.push_back(Shape{d, d});
    projectors.push_back(Shape{block.projector.shape[0], block.projector.shape[1]});
    const std::uint64_t p = block.projector.entries.size();
    const std::uint64_t e = model_entry_bound(*models.back());
    plan.hold("the projectors", compressed_bytes(projectors.back().cols, p), 1);
    projector_entries = saturating_add(projector_entries, p);
    block_entries = saturating_add(block_entries, e);
    // P B P^H: each block entry spreads over the projector's entries per
    // column, on both sides.
    const std::uint64_t per_column = d == 0 ? 0 : p / d + (p % d != 0);
    summed_entries =
        saturating_add(summed_entries, saturating_mul(e, saturating_mul(per_column, per_column)));
  }
  if (request.blocks.empty()) return plan;
  const std::vector<std::uint64_t> offsets =
      ProjectedBlockOps::require_shapes(request.tolerance, blocks, projectors);
  hold_model_builds(plan, models, "the blocks' term operators");
  const std::uint64_t n = projectors.front().rows;
  const std::uint64_t d = offsets.back();
  summed_entries = std::min(summed_entries, saturating_mul(n, n));
  const MatrixFormat format = to_matrix_format(request.format);
  // The stacked projectors by rows and by columns, kept by every sum.
  plan.hold("the stacked projectors",
            saturating_add(compressed_bytes(n, projector_entries), compressed_bytes(d, projector_entries)),
            1);
  const std::uint64_t sums = joined_operators(models);
  plan.hold("the summed operators", sums, stored_bytes(Shape{n, n}, summed_entries, format));
  // One sum at a time: every worker's accumulator over the parent space,
  // the lines' layout and the entries of the sum before they are laid out.
  const std::uint64_t workers = build_detail::build_threads(0, n);
  plan.hold("the workers' accumulators", saturating_mul(workers, n),
            sizeof(Complex) + sizeof(std::uint64_t) + 1);
  plan.hold("the parent lines' layout", n, 6 * sizeof(std::uint64_t));
  plan.hold("a sum's entries", saturating_add(triplet_bytes(block_entries), triplet_bytes(summed_entries)),
            2);
  return plan;
}

CommandPlan plan_command(const command::CreateBlockModel& request) {
  std::vector<std::shared_ptr<const RegisteredModel>> models;
  std::vector<Shape> shapes;
  CommandPlan plan;
  std::uint64_t entries = 0;
  std::uint64_t largest = 0;
  for (const std::string& handle : request.handles) {
    models.push_back(model_of(handle));
    const std::uint64_t d = models.back()->dimension();
    shapes.push_back(Shape{d, d});
    const std::uint64_t e = model_entry_bound(*models.back());
    entries = saturating_add(entries, e);
    largest = std::max(largest, e);
  }
  if (models.empty()) return plan;
  // The total dimension must be a count before any block is built.
  const std::uint64_t n = block_detail::block_offsets(shapes).back();
  hold_model_builds(plan, models, "the blocks' term operators");
  const MatrixFormat format = to_matrix_format(request.format);
  plan.hold("the block operators", joined_operators(models), stored_bytes(Shape{n, n}, entries, format));
  // A sum is assembled from its blocks' entry lists (one copied at a time)
  // into the triplets of the whole, which grow by doubling.
  plan.hold("a block operator's triplets", saturating_add(triplet_bytes(largest), triplet_bytes(entries)), 2);
  return plan;
}

CommandPlan plan_command(const command::DescribeModel& request) {
  const std::shared_ptr<const RegisteredModel> model = model_of(request.handle);
  // A state's decimal text, held as a string and in the answer twice: an
  // operator model's indices, a sector's label states (of up to 39 digits
  // when packed). A term model's listing judges its own states.
  std::uint64_t digits = 0;
  std::visit(Overloaded{
                 []<class B>(const EdModel<B>&) {},
                 [&](const PackedOperatorModel& m) { digits = decimal_digits(m.shape().rows); },
                 [&](const RegisteredProjectedBasisModel<PackedBasis>&) { digits = 39; },
                 [&](const RegisteredProjectedBasisModel<WidePackedBasis>& sector) {
                   const std::uint64_t bits =
                       sector.label_states.empty() ? 0 : sector.label_states.front().width_bits();
                   digits = bits * 30103 / 100000 + 1;
                 },
             },
             model->value());
  CommandPlan plan;
  if (digits > 0) plan.hold("the listed states", model->dimension(), sizeof(std::string) + 2 * (digits + 4));
  return plan;
}

CommandPlan plan_command(const command::LoadOperatorArchive& request) {
  // The whole manifest and every array's preamble are judged before any
  // entry is read, and so is the model the entries make.
  const archive::ArchiveLayout layout = archive::read_zip_layout(request.path);
  std::vector<const archive::ArchivedEntryLayout*> by_name;
  by_name.reserve(layout.entries.size());
  for (const archive::ArchivedEntryLayout& entry : layout.entries) by_name.push_back(&entry);
  std::sort(by_name.begin(), by_name.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<archive::ArchivedComponent> components;
  components.reserve(by_name.size());
  for (const archive::ArchivedEntryLayout* entry : by_name) {
    components.push_back({entry->name, Shape{entry->rows, entry->cols}, entry->default_coefficient});
  }
  archive::require_model_components(components);
  // Every entry is held once read; one entry at a time is read, a sparse
  // entry's arrays and their triplets beside the entries before it (a
  // dense entry's values become its storage).
  CommandPlan plan;
  std::uint64_t reading = 0;
  for (const archive::ArchivedEntryLayout& entry : layout.entries) {
    const Shape shape{entry.rows, entry.cols};
    // A banded entry holds each of its diagonals whole, as its index arrays
    // place them.
    plan.hold("the archive's entries",
              entry.format == MatrixFormat::Dia ? banded_bytes(shape, entry.diagonals)
                                                : stored_bytes(shape, entry.elements, entry.format),
              1);
    if (entry.format != MatrixFormat::Dense) {
      std::uint64_t arrays =
          saturating_mul(entry.elements, 2 * sizeof(std::uint64_t) + sizeof(Complex) + sizeof(Triplet));
      // A banded entry's build marks its diagonals over every offset, a
      // byte and a slot each.
      if (entry.format == MatrixFormat::Dia)
        arrays =
            saturating_add(arrays, saturating_mul(saturating_add(entry.rows, entry.cols), kBandMarkBytes));
      reading = std::max(reading, arrays);
    }
  }
  plan.hold("an entry's arrays", reading, 1);
  // The reader's own state beside them: its inflate window and buffers.
  plan.hold("the archive reader's buffers", std::uint64_t{1} << 20, 1);
  const std::uint64_t n = components.front().shape.cols;
  plan.hold("the empty fixed operator", compressed_bytes(n, 0), 1);
  return plan;
}

// The distinct diagonals of a stored operator: its own offsets when banded,
// else those of its listed entries.
std::uint64_t stored_diagonals(const Operator& op) {
  if (const auto* dia = std::get_if<Dia>(&op.storage())) return dia->offsets.size();
  std::vector<std::uint64_t> offsets;
  for (const Triplet& t : op.triplets()) offsets.push_back(t.row - t.col);
  std::sort(offsets.begin(), offsets.end());
  return static_cast<std::uint64_t>(std::unique(offsets.begin(), offsets.end()) - offsets.begin());
}

// Coupling applications a plan walks to count a term component's diagonals.
constexpr std::uint64_t kWalkedDiagonalApplications = std::uint64_t{1} << 28;

// The distinct diagonals of a model's named component, which its banded
// copy holds whole: walked over every column of a term model's component
// (within kWalkedDiagonalApplications), read from a stored one; nothing
// where they cannot be counted.
std::optional<std::uint64_t> component_diagonals(const RegisteredModel& model, const std::string& name) {
  const auto from_stored = [&](const PackedOperatorModel& m) -> std::optional<std::uint64_t> {
    if (const QuantumOperator* parts = m.components()) {
      for (const QuantumComponent& c : parts->components())
        if (c.name == name) return stored_diagonals(c.op);
    }
    return std::nullopt;
  };
  return std::visit(Overloaded{
                        [&]<class B>(const EdModel<B>& m) -> std::optional<std::uint64_t> {
                          for (const PackedTermComponent& c : m.components()) {
                            if (c.name != name) continue;
                            std::uint64_t couplings = 1;
                            for (const OperatorSpec& term : c.terms) couplings += term.couplings().size();
                            if (saturating_mul(m.basis().len(), couplings) > kWalkedDiagonalApplications)
                              return std::nullopt;
                            return m.diagonals_of_terms(c.terms);
                          }
                          return std::nullopt;
                        },
                        [&](const PackedOperatorModel& m) { return from_stored(m); },
                        [&](const auto& sector) { return from_stored(sector.inner); },
                    },
                    model.value());
}

CommandPlan plan_command(const command::SaveOperatorArchive& request) {
  const std::shared_ptr<const RegisteredModel> model = model_of(request.handle);
  // The metadata and the path are judged before the model's components are
  // built and copied; the smallest invalid key is named.
  for (const auto& [key, value] : request.metadata) archive::validate_metadata(key, value);
  archive::check_archive_path(request.path);
  // Then what the model decides of its components' archive: a term model's
  // fixed terms are seen in a sample of their columns (a column with an
  // entry settles that the fixed part is nonzero; the build judges the
  // rest), a stored fixed part by its entries.
  bool nonzero_fixed = false;
  std::vector<std::string> names;
  std::visit(Overloaded{
                 [&]<class B>(const EdModel<B>& m) {
                   nonzero_fixed = !m.terms().empty() && m.sample_terms(m.terms()).entries > 0;
                   for (const PackedTermComponent& c : m.components()) names.push_back(c.name);
                 },
                 [&](const PackedOperatorModel& m) { stored_components(m, nonzero_fixed, names); },
                 [&](const auto& sector) { stored_components(sector.inner, nonzero_fixed, names); },
             },
             model->value());
  archive::require_component_archive(
      nonzero_fixed, names,
      smallest_unknown_key(request.formats, [&](const std::string& key) {
        return std::find(names.begin(), names.end(), key) != names.end();
      }));
  // And whether the file can be written where it is asked for.
  archive::check_save_target(request.path);
  CommandPlan plan;
  hold_model_builds(plan, {model}, "the model's term operators");
  // Each component copied into the archive in its format, and the triplets
  // of those stored as entry lists, all kept until the file is written.
  const std::uint64_t n = model->dimension();
  const std::uint64_t entries = model_entry_bound(*model);
  std::uint64_t largest = compressed_bytes(n, entries);
  bool banded = false;
  for (const auto& [name, format] : request.formats) {
    const MatrixFormat stored = to_matrix_format(format);
    banded = banded || stored == MatrixFormat::Dia;
    const std::optional<std::uint64_t> diagonals =
        stored == MatrixFormat::Dia ? component_diagonals(*model, name) : std::nullopt;
    largest = std::max(largest, diagonals ? banded_bytes(Shape{n, n}, *diagonals)
                                          : stored_bytes(Shape{n, n}, entries, stored));
  }
  plan.hold("the archived components", largest, 1);
  plan.hold("their entry lists", triplet_bytes(entries), 1);
  // A banded copy is built from the entry list with a mark of every offset.
  if (banded) plan.hold("the banded copy's offset marks", saturating_add(n, n), kBandMarkBytes);
  // An entry list is put in row order through a sorted copy. A term model's
  // build, counted above whole, is over by then and leaves it room; a
  // stored model builds nothing.
  const bool built = std::holds_alternative<EdModel<PackedBasis>>(model->value()) ||
                     std::holds_alternative<EdModel<WidePackedBasis>>(model->value());
  if (!built) plan.hold("their sorted copy", triplet_bytes(entries), 1);
  return plan;
}

// ---------------------------------------------------------------- expressions

CommandPlan plan_command(const command::EvaluateOperatorExpression& request) {
  const Evaluated op = evaluated(request.expression);
  const OperatorEstimate& e = op.estimate;
  Stage answer;
  const MatrixFormat format = to_matrix_format(request.format);
  if (format != MatrixFormat::Csc && format != MatrixFormat::Csr) {
    answer.hold("the operator in its answered format", stored_bytes(e.shape, e.entries, format), 1);
  }
  hold_answered_operator(answer, "the operator", e.shape, e.entries);
  return evaluated_plan(op, answer);
}

CommandPlan plan_command(const command::CreateOperatorExpressionModel& request) {
  require_square_expression(request.expression, "a persistent operator model must be square");
  const Evaluated op = evaluated(request.expression);
  const OperatorEstimate& e = op.estimate;
  Stage model;
  model.hold("the model's operator", stored_bytes(e.shape, e.entries, to_matrix_format(request.format)), 1);
  return evaluated_plan(op, model);
}

CommandPlan plan_command(const command::ApplyOperatorExpression& request) {
  const Evaluated op = evaluated(request.expression);
  const OperatorEstimate& e = op.estimate;
  const json::ComplexBatch& in = request.vectors;
  bool matching = true;
  for (std::size_t j = 0; matching && j < in.size(); ++j) matching = in.vector(j).size() == e.shape.cols;
  if (!matching) {
    throw TalvoError::dimension_mismatch(
        "operator expression inputs must be a nonempty batch matching its columns");
  }
  // An empty batch answers at once: nothing is built.
  if (in.size() == 0) return {};
  CommandPlan plan = evaluated_plan(op);
  plan_vectors(plan, "the output vectors", in.size(), e.shape.rows, true);
  return plan;
}

CommandPlan plan_command(const command::InspectOperatorExpression& request) {
  const Evaluated op = evaluated(request.expression);
  const OperatorEstimate& e = op.estimate;
  Stage answer;
  const std::uint64_t diagonal = std::min(e.shape.rows, e.shape.cols);
  answer.hold("the diagonal", diagonal, sizeof(Complex));
  answer.hold_text("the diagonal's answer text", diagonal, kComplexText);
  return evaluated_plan(op, answer);
}

CommandPlan plan_command(const command::ExpmOperatorExpression& request) {
  require_square_expression(request.expression, "operator exponential requires a square expression");
  const Evaluated op = evaluated(request.expression);
  const std::uint64_t n = op.estimate.shape.rows;
  // The controls, the batch and its columns' lengths before the operator
  // is built.
  ExpOp::require_controls(request.coefficient, request.max_degree, request.max_substeps, request.tolerance);
  // An empty batch answers at once (its worker count judged): nothing is
  // built.
  if (request.vectors.size() == 0) {
    worker_threads(request.threads, 0);
    return {};
  }
  for (std::size_t j = 0; j < request.vectors.size(); ++j)
    ExpmMultiplyParallel::require_column_length(request.vectors.vector(j).size(), op.estimate.shape.cols);
  CommandPlan plan = evaluated_plan(op);
  // The inputs as columns, each worker's Taylor terms and the outputs.
  const std::uint64_t workers = worker_threads(request.threads, request.vectors.size());
  plan_vectors(plan, "the input columns", request.vectors.size(), n, false);
  plan_vectors(plan, "the workers' Taylor vectors", saturating_mul(workers, 4), n, false);
  plan_vectors(plan, "the output vectors", request.vectors.size(), n, true);
  return plan;
}

namespace {

// A model alone, under any action, whose terms decide that its operator is
// not Hermitian: what a solve that needs a Hermitian operator answers
// before memory.
void refuse_non_hermitian_leaf(const OperatorExpressionRequest& expression) {
  if (const auto* leaf = std::get_if<ModelExpressionRequest>(&expression))
    refuse_non_hermitian_solve(*registered_model(leaf->handle));
}

}  // namespace

CommandPlan plan_command(const command::EighOperatorExpression& request) {
  require_square_expression(request.expression, "a square operator is required");
  const Evaluated op = evaluated(request.expression);
  refuse_non_hermitian_leaf(request.expression);
  CommandPlan plan = evaluated_plan(op);
  plan_dense_solve(plan, op.estimate.shape.rows, request.eigenvectors, !op.estimate.real);
  return plan;
}

CommandPlan plan_command(const command::EigshOperatorExpression& request) {
  require_square_expression(request.expression, "eigsh requires a square operator");
  judge_solver_settings(request.solver);
  const Evaluated op = evaluated(request.expression);
  const OperatorEstimate& e = op.estimate;
  judge_solver_settings(request.solver, e.shape.rows);
  refuse_non_hermitian_leaf(request.expression);
  CommandPlan plan = evaluated_plan(op);
  plan.hold("the operator in the solver's format",
            stored_bytes(e.shape, e.entries, to_matrix_format(request.format)), 1);
  plan_partial_solve(plan, e.shape.rows, request.solver, false, e.real, request.format == StorageFormat::MatrixFree);
  return plan;
}

// ---------------------------------------------------------------- Lanczos

CommandPlan plan_command(const command::LanczosOperator& request) {
  // The expression is judged before the controls.
  const Evaluated op = evaluated(request.expression);
  solve::LanczosOptions options;
  options.dimension = request.krylov_dimension;
  options.tolerance = request.tolerance;
  options.validate();
  const std::uint64_t n = request.initial.size();
  // The start vector's length before the operator is built.
  solve::require_lanczos_shape(op.estimate.shape, n);
  refuse_non_hermitian_leaf(request.expression);
  const std::uint64_t m = std::min<std::uint64_t>(request.krylov_dimension, n);
  CommandPlan plan = evaluated_plan(op);
  plan_vectors(plan, "the Lanczos basis", m, n, false);
  plan_vectors(plan, "the Lanczos work vectors", 3, n, false);
  // The Ritz vectors, kept and answered.
  plan.hold("the Ritz vectors", saturating_mul(m, m), sizeof(double) + kNumberText);
  return plan;
}

namespace {

// The decomposition of a handle the plan reads sizes from; its lookup
// refusal is the handler's.
std::shared_ptr<const solve::LanczosRitzDecomposition> registered_lanczos(const std::string& handle) {
  try {
    return lanczos_registry().lookup(handle);
  } catch (const TalvoError&) {
    return nullptr;
  }
}

CommandPlan one_lanczos_vector(const std::string& handle) {
  CommandPlan plan;
  if (const auto decomposition = registered_lanczos(handle)) {
    plan_vectors(plan, "the vector", 1, decomposition->decomposition.basis.length(), true);
  }
  return plan;
}

}  // namespace

CommandPlan plan_command(const command::LanczosCombine& request) {
  return one_lanczos_vector(request.lanczos_handle);
}

CommandPlan plan_command(const command::LanczosExponential& request) {
  return one_lanczos_vector(request.lanczos_handle);
}

CommandPlan plan_command(const command::ExportLanczosBasis& request) {
  CommandPlan plan;
  if (const auto decomposition = registered_lanczos(request.lanczos_handle)) {
    const auto& basis = decomposition->decomposition.basis;
    plan_vectors(plan, "the Lanczos basis", basis.size(), basis.length(), true);
  }
  return plan;
}

CommandPlan plan_command(const command::LanczosThermal& request) {
  if (!request.lanczos_handle && !(request.eigenvalues && request.eigenvectors)) {
    throw TalvoError::invalid_options(
        "lanczos_thermal needs eigenvalues and eigenvectors, or a lanczos_handle to read them from");
  }
  // Every fault the request and the registered decomposition decide, before
  // any observable is built; then the observables' operators, all held at
  // once.
  judge_lanczos_thermal(request);
  CommandPlan plan;
  std::uint64_t m = request.eigenvalues ? request.eigenvalues->size() : 0;
  std::uint64_t n = 0;
  if (request.lanczos_handle) {
    if (const auto decomposition = registered_lanczos(*request.lanczos_handle)) {
      m = std::max<std::uint64_t>(m, decomposition->decomposition.basis.size());
      n = decomposition->decomposition.basis.length();
    }
  }
  std::uint64_t largest_work = 0;
  for (const ThermalObservableRequest& o : request.observables) {
    if (!o.expression) continue;
    if (const std::optional<OperatorEstimate> e = estimate_operator_expression(*o.expression)) {
      plan.hold("the observables' operators", e->bytes, 1);
      largest_work = std::max(largest_work, e->peak - std::min(e->peak, e->bytes));
    }
  }
  plan.hold("an observable's evaluation", largest_work, 1);
  // The Ritz vectors, each observable's projection and its images of the
  // Lanczos basis.
  plan.hold("the Ritz vectors", saturating_mul(m, m), 2 * sizeof(double));
  plan.hold("the projected observables", saturating_mul(request.observables.size(), saturating_mul(m, m)),
            sizeof(Complex));
  plan_vectors(plan, "an observable's images", 2, n, false);
  plan.hold("the thermal values",
            saturating_mul(request.observables.size() + 1, request.inverse_temperatures.size()),
            sizeof(double) + kNumberText);
  return plan;
}

// ---------------------------------------------------------------- prepared exponentials

CommandPlan plan_command(const command::CreateExpmAction& request) {
  const std::shared_ptr<const RegisteredModel> model = model_of(request.handle);
  // The parameters and the controls before the operator is built.
  judge_parameters(*model, request.parameters);
  ExpOp::require_controls(request.coefficient, request.max_degree, request.max_substeps, request.tolerance);
  // A model made with the Hermiticity test whose terms fail it refuses its
  // build: that comes before the operator's memory.
  refuse_non_hermitian_model(*model);
  const OperatorEstimate leaf = model_leaf_estimate(*model, MatrixFormat::Csr);
  CommandPlan plan;
  plan.hold("the model's operator", leaf.bytes, 1);
  plan.hold("its materialisation", leaf.peak - std::min(leaf.peak, leaf.bytes), 1);
  // The norm estimates run on a few vectors.
  plan_vectors(plan, "the norm estimates' vectors", 8, leaf.shape.rows, false);
  return plan;
}

CommandPlan plan_command(const command::ApplyExpmAction& request) {
  CommandPlan plan;
  std::shared_ptr<const PreparedExpmAction> prepared;
  try {
    prepared = expm_registry().lookup(request.expm_handle);
  } catch (const TalvoError&) {
    return plan;
  }
  const std::uint64_t n = prepared->action.shape().rows;
  const std::uint64_t workers = worker_threads(request.threads, request.vectors.size());
  plan_vectors(plan, "the input columns", request.vectors.size(), n, false);
  plan_vectors(plan, "the workers' Taylor vectors", saturating_mul(workers, 4), n, false);
  plan_vectors(plan, "the output vectors", request.vectors.size(), n, true);
  return plan;
}

// ---------------------------------------------------------------- Floquet

// The grid judges its own times and their answer text before it holds them.
CommandPlan plan_command(const command::FloquetTimeGrid&) { return {}; }

CommandPlan plan_command(const command::AnalyzeFloquet& request) {
  CommandPlan plan;
  std::uint64_t operators = 0;
  std::uint64_t work = 0;
  std::vector<Shape> shapes;
  // Step by step, as the drive is built: its shape, its expression, its
  // duration (its Hermiticity needs the operator).
  for (const FloquetStepRequest& step : request.steps) {
    require_square_expression(step.expression, "a drive Hamiltonian must be square");
    const OperatorEstimate e = judge_operator_expression(step.expression);
    dynamics::require_drive_duration(step.duration);
    work = std::max(work, saturating_add(operators, e.peak));
    operators = saturating_add(operators, e.bytes);
    shapes.push_back(e.shape);
  }
  if (shapes.empty()) return plan;
  dynamics::require_same_drive_shape(shapes);
  plan.hold("building the drive's operators", work - std::min(work, operators), 1);
  plan_floquet_analysis(plan, shapes.front().rows, to_matrix_format(request.format), operators);
  return plan;
}

CommandPlan plan_command(const command::AnalyzeFloquetUnitary& request) {
  require_square_request(request.unitary, "a Floquet propagator must be square");
  check_matrix_request(request.unitary);
  dynamics::require_floquet_period(request.period);
  const std::uint64_t n = request.unitary.shape[0];
  CommandPlan plan;
  // Its entries, summed into the dense matrix kept as given.
  plan.hold("the propagator's entries", triplet_bytes(request.unitary.entries.size()), 1);
  plan.hold("the given propagator", saturating_mul(n, n), sizeof(Complex));
  plan_floquet_analysis(plan, n, to_matrix_format(request.format));
  return plan;
}

// ---------------------------------------------------------------- spectra

CommandPlan plan_command(const command::MeanLevelSpacing& request) {
  CommandPlan plan;
  plan.hold("the level spacings", request.eigenvalues.size(), 2 * sizeof(double));
  return plan;
}

CommandPlan plan_command(const command::AnalyzeDiagonalEnsemble& request) {
  const std::uint64_t n = request.eigenvalues.size();
  CommandPlan plan;
  // An observable of another shape than the eigensystem is refused before
  // it is built; its other faults stay with the analysis, in its order.
  if (request.observable) {
    if (const std::optional<OperatorEstimate> e = estimate_operator_expression(*request.observable)) {
      measure::require_observable_shape(e->shape, n);
      plan.hold("the observable", e->peak, 1);
    }
    // Its elements in the eigenbasis and their tables.
    plan.hold("the observable's eigenbasis tables", saturating_mul(n, n), 3 * sizeof(Complex));
  }
  // The eigenvectors as columns and their Gram matrix.
  plan.hold("the eigenvectors", saturating_mul(request.eigenvectors.size(), n), 2 * sizeof(Complex));
  plan.hold("their overlaps", saturating_mul(request.eigenvectors.size(), request.eigenvectors.size()),
            sizeof(Complex));
  std::uint64_t columns = 1;
  std::visit(Overloaded{
                 [&](const PureColumnsEnsembleInput& in) { columns = in.vectors.size(); },
                 [&](const ProbabilitiesEnsembleInput& in) { columns = in.columns.size(); },
                 [](const auto&) {},
             },
             static_cast<const DiagonalEnsembleInputRequest::variant&>(request.input));
  const bool probabilities_given =
      std::holds_alternative<ProbabilitiesEnsembleInput>(
          static_cast<const DiagonalEnsembleInputRequest::variant&>(request.input));
  // The eigenvectors' overlaps are judged by the dense library, which maps
  // its workspace on first use.
  if (!probabilities_given || request.observable || request.reconstruct_density)
    plan.hold("the dense library's workspace", reserved_address_space(backend::blas_workspace_to_map()), 1);
  plan.hold("the probabilities", saturating_mul(columns, n), 2 * sizeof(double) + kNumberText);
  // Each column's probabilities and, reconstructed, its density matrix:
  // fewer columns a call where those dominate.
  const std::uint64_t side = request.eigenvectors.size();
  const std::uint64_t square = saturating_mul(side, side);
  const bool densities = request.reconstruct_density;
  plan.advise_count(
      columns,
      [=](std::uint64_t c) {
        return saturating_add(saturating_mul(saturating_mul(c, n), 2 * sizeof(double) + kNumberText),
                              densities ? saturating_mul(saturating_mul(c, square), sizeof(Complex) + kComplexText)
                                        : 0);
      },
      [columns](std::uint64_t c) {
        return "give at most " + std::to_string(c) + " input columns a call (now " + std::to_string(columns) + ")";
      });
  if (request.reconstruct_density) {
    // Every column's n x n matrix is held in the answer at once. A count no
    // address space holds is a fault of the request; one past the memory
    // left is the plan's to refuse, with its bytes.
    std::uint64_t per_column = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(side, side, &per_column) || __builtin_mul_overflow(per_column, columns, &total) ||
        !addressable(total, sizeof(Complex))) {
      throw TalvoError::dimension_mismatch("diagonal density matrices of dimension " + std::to_string(side) +
                                           " for " + std::to_string(columns) +
                                           " columns are too large to hold");
    }
    plan.hold("the density matrices", total, sizeof(Complex) + kComplexText);
  }
  return plan;
}

}  // namespace talvo::capi
