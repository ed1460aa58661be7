#include "capi/model_leaf.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "capi/registered_model.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/overloaded.hpp"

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

template <class Basis>
bool is_spin_half_chain(const Basis& basis) {
  if constexpr (std::is_same_v<Basis, PackedBasis>) {
    const auto* chain = std::get_if<PackedBasis::Spin>(&basis.value());
    return chain != nullptr && chain->spin_twice() == 1;
  } else {
    return false;
  }
}

template <class Basis>
std::uint64_t term_model_entry_bound(const EdModel<Basis>& model) {
  const bool two_level = is_spin_half_chain(model.basis());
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
  const std::uint64_t n = model.basis().len();
  return std::min(saturating_mul(n, saturating_add(per_state, diagonal ? 1 : 0)), saturating_mul(n, n));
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

}  // namespace

Operator model_leaf_operator(std::string_view handle, const ParameterMap& parameters, MatrixFormat format) {
  // The reference is given up when the operator has been materialised.
  const std::shared_ptr<const RegisteredModel> model = registered_model(handle);
  return model->materialize(operator_parameters(parameters), format);
}

std::uint64_t compressed_bytes(std::uint64_t majors, std::uint64_t entries) noexcept {
  return saturating_add(saturating_mul(saturating_add(majors, 1), sizeof(std::uint64_t)),
                        saturating_mul(entries, sizeof(std::uint64_t) + sizeof(Complex)));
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

OperatorEstimate model_leaf_estimate(const RegisteredModel& model) {
  const std::uint64_t n = model.dimension();
  OperatorEstimate out;
  out.shape = Shape{n, n};
  out.entries = model_entry_bound(model);
  out.bytes = compressed_bytes(n, out.entries);
  // The parts summed through their triplets into a new operator, the copy
  // handed out and, for a term model, the operator its cache keeps.
  out.peak = saturating_add(triplet_bytes(out.entries), saturating_mul(3, out.bytes));
  return out;
}

}  // namespace talvo::capi
