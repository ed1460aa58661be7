#include "capi/model_leaf.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "capi/registered_model.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/overloaded.hpp"
#include "operator/entry_bound.hpp"
#include "operator/storage.hpp"
#include "operator/symmetry_compatibility.hpp"
#include "operator/quantum_operator.hpp"

namespace talvo::capi {
namespace {

// The images one coupling of a term gives a basis state off the diagonal,
// 0 when every letter is diagonal (its entry is the diagonal one).
std::uint64_t off_diagonal_images(const OperatorSpec& term, bool two_level) {
  std::uint64_t images = 1;
  bool diagonal = true;
  for (const LocalOperator& letter : term.product().local_operators()) {
    switch (letter.kind()) {
      case LocalOperator::Kind::Identity:
      case LocalOperator::Kind::Number:
      case LocalOperator::Kind::Z:
        break;
      case LocalOperator::Kind::X:
      case LocalOperator::Kind::Y:
        diagonal = false;
        if (!two_level) images = saturating_mul(images, 2);
        break;
      default:
        diagonal = false;
        break;
    }
  }
  return diagonal ? 0 : images;
}

// The plain spin chain of a term model's basis: its x letters have one
// image, and without momentum or parity its real couplings give real
// entries.
template <class Basis>
const PackedBasis::Spin* spin_chain(const Basis& basis) {
  if constexpr (std::is_same_v<Basis, PackedBasis>) {
    return std::get_if<PackedBasis::Spin>(&basis.value());
  } else {
    return nullptr;
  }
}

// The entries of a term model's operator of `terms` at the rate a sample
// of its columns holds, a quarter more for columns richer than those;
// the largest 64-bit value when nothing could be sampled.
template <class Basis>
std::uint64_t sampled_entries(const EdModel<Basis>& model, const std::vector<OperatorSpec>& terms) {
  const std::uint64_t n = model.basis().len();
  if (terms.empty() || n == 0) return 0;
  constexpr std::uint64_t kSampledColumns = 256;
  const ColumnSample sample = model.sample_terms(terms, kSampledColumns);
  if (sample.columns == 0 || sample.columns < std::min(n, kSampledColumns)) return ~std::uint64_t{0};
  const std::uint64_t estimate = sample.estimated_entries(n);
  return saturating_add(saturating_add(estimate, estimate / 4), 64);
}

template <class Basis>
std::uint64_t term_model_entry_bound(const EdModel<Basis>& model) {
  const PackedBasis::Spin* chain = spin_chain(model.basis());
  const bool two_level = chain != nullptr && chain->spin_twice() == 1;
  bool diagonal = false;
  std::uint64_t per_state = 0;
  const auto count = [&](const std::vector<OperatorSpec>& terms) {
    for (const OperatorSpec& term : terms) {
      const std::uint64_t images = off_diagonal_images(term, two_level);
      if (images == 0) {
        diagonal = diagonal || !term.couplings().empty();
      } else {
        per_state = saturating_add(per_state, saturating_mul(images, term.couplings().size()));
      }
    }
  };
  count(model.terms());
  for (const PackedTermComponent& component : model.components()) count(component.terms);
  std::uint64_t per_column = saturating_add(per_state, diagonal ? 1 : 0);
  // Where the lattice can be read, the couplings on one set of sites share
  // their images (a bond's raising-lowering and lowering-raising move a
  // state one way or the other, never both).
  if (const std::optional<TermCheckPlan> plan = term_check_plan(model.basis())) {
    std::vector<OperatorSpec> terms = model.terms();
    for (const PackedTermComponent& component : model.components())
      terms.insert(terms.end(), component.terms.begin(), component.terms.end());
    if (const std::optional<std::uint64_t> bound = column_entry_bound(plan->lattice, terms))
      per_column = std::min(per_column, *bound);
  }
  const std::uint64_t n = model.basis().len();
  const std::uint64_t bound = std::min(saturating_mul(n, per_column), saturating_mul(n, n));
  // A sample of the basis's columns, each part on its own (the parts are
  // built apart), tells how many entries the columns typically hold.
  std::uint64_t sampled = sampled_entries(model, model.terms());
  for (const PackedTermComponent& component : model.components())
    sampled = saturating_add(sampled, sampled_entries(model, component.terms));
  return std::min(bound, sampled);
}

template <class Basis>
bool term_model_is_real(const EdModel<Basis>& model) {
  const PackedBasis::Spin* chain = spin_chain(model.basis());
  if (chain == nullptr || chain->reduced() || !model.components().empty()) return false;
  return real_terms(model.terms());
}

bool stored_real(const Operator& op) {
  return std::visit(Overloaded{
                        [](const Dense&) { return false; },
                        [](const Dia&) { return false; },
                        [](const auto& s) { return s.values.is_real(); },
                    },
                    op.storage());
}

std::uint64_t operator_model_entries(const PackedOperatorModel& model) {
  std::uint64_t entries = stored_entries(model.fixed());
  if (const QuantumOperator* components = model.components()) {
    for (const QuantumComponent& c : components->components())
      entries = saturating_add(entries, stored_entries(c.op));
  }
  const Shape shape = model.shape();
  return std::min(entries, saturating_mul(shape.rows, shape.cols));
}

bool operator_model_is_real(const PackedOperatorModel& model) {
  if (model.components() != nullptr) return false;
  return stored_real(model.fixed());
}

}  // namespace

bool real_terms(std::span<const OperatorSpec> terms) {
  return std::all_of(terms.begin(), terms.end(), [](const OperatorSpec& term) {
    const auto& letters = term.product().local_operators();
    return std::none_of(letters.begin(), letters.end(),
                        [](const LocalOperator& l) { return l.kind() == LocalOperator::Kind::Y; }) &&
           std::all_of(term.couplings().begin(), term.couplings().end(),
                       [](const Coupling& c) { return c.coefficient.imag() == 0.0; });
  });
}

Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format) {
  // The reference is given up when the operator has been materialised.
  const std::shared_ptr<const RegisteredModel> model = registered_model(handle);
  return model->materialize(operator_parameters(parameters), format);
}

bool judge_parameters(const RegisteredModel& model, const ParameterMap& parameters) {
  const OperatorParameters values = operator_parameters(parameters);
  const auto stored = [&](const PackedOperatorModel& m) {
    if (const QuantumOperator* components = m.components()) return components->resolve_coefficients(values);
    return resolve_named_coefficients(std::vector<QuantumComponent>{}, values);
  };
  const std::vector<Complex> coefficients = std::visit(
      Overloaded{
          [&](const PackedOperatorModel& m) { return stored(m); },
          [&]<class B>(const EdModel<B>& m) { return resolve_named_coefficients(m.components(), values); },
          [&](const auto& sector) { return stored(sector.inner); },
      },
      model.value());
  return std::any_of(coefficients.begin(), coefficients.end(), [](Complex c) { return c.imag() != 0.0; });
}

std::uint64_t compressed_bytes(std::uint64_t majors, std::uint64_t entries, bool real) noexcept {
  const std::uint64_t value = real ? sizeof(double) : sizeof(Complex);
  return saturating_add(saturating_mul(saturating_add(majors, 1), sizeof(std::uint64_t)),
                        saturating_mul(entries, sizeof(std::uint64_t) + value));
}

std::uint64_t triplet_bytes(std::uint64_t entries) noexcept {
  return saturating_mul(entries, sizeof(Triplet));
}

std::uint64_t stored_entries(const Operator& op) noexcept {
  return std::visit(Overloaded{
                        [&](const Dense&) { return saturating_mul(op.rows(), op.cols()); },
                        [](const Dia& s) -> std::uint64_t { return s.data.size(); },
                        [](const auto& s) -> std::uint64_t { return s.values.size(); },
                    },
                    op.storage());
}

std::uint64_t model_entry_bound(const RegisteredModel& model) {
  return std::visit(Overloaded{
                        [](const PackedOperatorModel& m) { return operator_model_entries(m); },
                        []<class B>(const EdModel<B>& m) { return term_model_entry_bound(m); },
                        [](const auto& sector) { return operator_model_entries(sector.inner); },
                    },
                    model.value());
}

OperatorEstimate model_leaf_estimate(const RegisteredModel& model, MatrixFormat format) {
  const std::uint64_t n = model.dimension();
  OperatorEstimate out;
  out.shape = Shape{n, n};
  out.entries = model_entry_bound(model);
  // How many operators of that size the materialisation holds at once: a
  // term model's cache of `format` (the fixed operator, or with components
  // the family), which outlives the call, unless it is held already, and
  // the operator handed out; a copy of an operator model's fixed part; or
  // the parts summed and the sum.
  std::uint64_t copies = 2;
  std::visit(Overloaded{
                 [&](const PackedOperatorModel& m) {
                   out.real = operator_model_is_real(m);
                   copies = m.components() == nullptr ? 1 : 3;
                 },
                 [&]<class B>(const EdModel<B>& m) {
                   out.real = term_model_is_real(m);
                   const std::vector<MatrixFormat> built =
                       m.components().empty() ? m.materialized_formats() : m.family_formats();
                   if (std::find(built.begin(), built.end(), format) != built.end()) copies = 1;
                 },
                 [&](const auto& sector) {
                   out.real = operator_model_is_real(sector.inner);
                   copies = sector.inner.components() == nullptr ? 1 : 3;
                 },
             },
             model.value());
  // Indices are held in 32 bits where every one fits.
  const std::uint64_t index = IndexArray::fits_narrow(n) ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
  out.bytes = saturating_add(saturating_mul(saturating_add(n, 1), sizeof(std::uint64_t)),
                             saturating_mul(out.entries, index + (out.real ? sizeof(double) : sizeof(Complex))));
  out.peak = saturating_mul(copies, out.bytes);
  // A term model's operator built now stays in its cache.
  if (copies == 2) out.kept.emplace_back(&model, out.bytes);
  return out;
}

std::uint64_t kept_bytes(const OperatorEstimate& estimate) noexcept {
  std::uint64_t total = 0;
  for (const auto& [model, bytes] : estimate.kept) total = saturating_add(total, bytes);
  return total;
}

}  // namespace talvo::capi
