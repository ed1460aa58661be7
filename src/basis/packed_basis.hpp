#pragma once

// PackedBasis: the closed family of every basis whose states fit in a
// PackedState, held as a std::variant and dispatched once per call.
//
// Public API (stable):
//   Alternatives, in order (PackedBasis::Variant):
//     Spin, Boson, SpinlessFermion, SpinfulFermion         the four chains
//     GeneralSpin, GeneralBoson, GeneralSpinlessFermion,
//     GeneralSpinfulFermion                                a GeneralBasis over each chain
//     Tensor                                               Box<PackedTensorBasis>
//     Photon                                               Box<PackedPhotonBasis>
//     User                                                 GeneralBasis<UserBasis>
//     Reversed                                             a boxed PackedBasis seen in
//                                                          reverse order
//   Construction: PackedBasis(alternative) for every alternative but
//     Reversed; a PackedTensorBasis or PackedPhotonBasis converts into its
//     boxed alternative; PackedBasis::reversed(basis) wraps or unwraps
//     (reversing twice gives back the original alternative).
//   Dispatch for hot loops: basis.visit(f) calls f once with the concrete
//     basis: `const B&` for alternative B (the boxed composite bases are
//     handed over unboxed), or `ReversedView<B>` (same
//     interface, positions mapped) when the value is a reversed view. Every
//     f instantiation must return the same type. Loops inside f are then
//     monomorphic: f can call b.len(), b.state(i), b.find(s), b.index(s),
//     b.transition_orbit_size(s), b.index_transition(s, n),
//     b.visit_local_unreduced_transitions(s, text, sites, visitor),
//     b.visit_preparsed_local_unreduced_transitions(s, term, sites, visitor),
//     b.apply_local_transitions(s, text, sites), b.reduction_image(s),
//     b.operator_preserves_particle_sector_on_sites(text, sites).
//   Basis operations on the family itself (one dispatch per call), same
//     names and meanings as above, plus find (non-throwing index) and
//     additive_quantum_number (state) -> std::uint64_t.
//   Visitors are called as visitor(const PackedState&, Complex) and throw a
//   TalvoError to end a visit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "basis/basis.hpp"
#include "basis/boson_basis.hpp"
#include "basis/general_basis.hpp"
#include "basis/reversed_view.hpp"
#include "basis/spin_basis.hpp"
#include "basis/spinful_fermion_basis.hpp"
#include "basis/spinless_fermion_basis.hpp"
#include "basis/user_basis.hpp"
#include "core/box.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

class PackedTensorBasis;
class PackedPhotonBasis;

class PackedBasis {
 public:
  using StateType = PackedState;

  using Spin = SpinBasis1D;
  using Boson = BosonBasis1D;
  using SpinlessFermion = SpinlessFermionBasis1D;
  using SpinfulFermion = SpinfulFermionBasis1D;
  using GeneralSpin = GeneralBasis<SpinBasis1D>;
  using GeneralBoson = GeneralBasis<BosonBasis1D>;
  using GeneralSpinlessFermion = GeneralBasis<SpinlessFermionBasis1D>;
  using GeneralSpinfulFermion = GeneralBasis<SpinfulFermionBasis1D>;
  using Tensor = Box<PackedTensorBasis>;
  using Photon = Box<PackedPhotonBasis>;
  using User = GeneralBasis<UserBasis>;
  struct Reversed {
    Box<PackedBasis> inner;
  };

  using Variant = std::variant<Spin, Boson, SpinlessFermion, SpinfulFermion, GeneralSpin, GeneralBoson,
                               GeneralSpinlessFermion, GeneralSpinfulFermion, Tensor, Photon, User, Reversed>;

  // Every alternative except Reversed converts into the family.
  template <typename B>
  requires(!std::is_same_v<std::decay_t<B>, Reversed> && !std::is_same_v<std::decay_t<B>, PackedBasis> &&
           std::is_constructible_v<Variant, B&&>) PackedBasis(B&& basis)
      : value_(std::forward<B>(basis)) {}
  // The composite bases move into a new box.
  PackedBasis(PackedTensorBasis basis);
  PackedBasis(PackedPhotonBasis basis);

  // A reversed view of any other alternative, or the inner basis of a
  // reversed view.
  static PackedBasis reversed(PackedBasis basis);

  const Variant& value() const noexcept { return value_; }
  bool is_reversed() const noexcept { return std::holds_alternative<Reversed>(value_); }
  // Whether the letters belong to the host (a callback-defined basis): the
  // engine cannot read them, and such a basis keeps every term in its
  // sector.
  bool has_opaque_letters() const noexcept {
    if (const Reversed* r = std::get_if<Reversed>(&value_)) return r->inner->has_opaque_letters();
    return std::holds_alternative<User>(value_);
  }
  // A tensor's text with the letters of its callback-defined factors
  // written 'I' (PackedTensorBasis::host_letters_as_identity); nothing for
  // every other basis, and for a tensor without such a factor.
  std::optional<std::string> host_letters_as_identity(std::string_view text) const;

  // Calls f with the concrete basis, or with a ReversedView of it when the
  // value is reversed (an odd number of times).
  template <typename F>
  std::invoke_result_t<F&, const Spin&> visit(F&& f) const;

  // Basis operations.
  bool calls_host_code() const {
    return visit([](const auto& b) { return talvo::calls_host_code(b); });
  }
  std::uint64_t len() const {
    return visit([](const auto& b) -> std::uint64_t { return b.len(); });
  }
  PackedState state(std::uint64_t i) const {
    return visit([&](const auto& b) -> PackedState { return b.state(i); });
  }
  std::optional<std::uint64_t> find(PackedState s) const {
    return visit([&](const auto& b) -> std::optional<std::uint64_t> { return b.find(s); });
  }
  std::uint64_t index(PackedState s) const {
    return visit([&](const auto& b) -> std::uint64_t { return b.index(s); });
  }
  TransitionList<PackedState> apply_local_transitions(PackedState s, std::string_view text,
                                                      Sites sites) const {
    return visit([&](const auto& b) -> TransitionList<PackedState> {
      return b.apply_local_transitions(s, text, sites);
    });
  }
  std::uint64_t transition_orbit_size(PackedState s) const {
    return visit([&](const auto& b) -> std::uint64_t { return b.transition_orbit_size(s); });
  }
  std::optional<ReductionImage<PackedState>> reduction_image(PackedState s) const {
    return visit(
        [&](const auto& b) -> std::optional<ReductionImage<PackedState>> { return b.reduction_image(s); });
  }
  std::optional<IndexedTransition> index_transition(PackedState s, std::uint64_t source_orbit_size) const {
    return visit([&](const auto& b) -> std::optional<IndexedTransition> {
      return b.index_transition(s, source_orbit_size);
    });
  }
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
    return visit(
        [&](const auto& b) -> bool { return b.operator_preserves_particle_sector_on_sites(text, sites); });
  }
  XyLadderWeights xy_ladder_weights(std::size_t segment) const {
    return visit([&](const auto& b) -> XyLadderWeights { return xy_ladder_weights_of(b, segment); });
  }
  template <typename V>
  void visit_local_unreduced_transitions(PackedState s, std::string_view text, Sites sites,
                                         V&& visitor) const {
    visit([&](const auto& b) { b.visit_local_unreduced_transitions(s, text, sites, visitor); });
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState s, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    visit([&](const auto& b) { b.visit_preparsed_local_unreduced_transitions(s, term, sites, visitor); });
  }

  // The count the photon-matter basis adds to the photon number: magnetisation
  // quanta above the lowest (spin), bosons, or fermions of a member state.
  std::uint64_t additive_quantum_number(PackedState s) const;

 private:
  struct ReversedTag {};
  PackedBasis(ReversedTag, Box<PackedBasis> inner)
      : value_(std::in_place_type<Reversed>, Reversed{std::move(inner)}) {}

  Variant value_;
};

template <typename F>
std::invoke_result_t<F&, const PackedBasis::Spin&> PackedBasis::visit(F&& f) const {
  const PackedBasis* at = this;
  bool flipped = false;
  while (const auto* r = std::get_if<Reversed>(&at->value_)) {
    at = r->inner.get();
    flipped = !flipped;
  }
  using R = std::invoke_result_t<F&, const Spin&>;
  return std::visit(
      [&](const auto& b) -> R {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Reversed>) {
          throw TalvoError::internal_state("a reversed basis view was not unwrapped");
        } else if constexpr (std::is_same_v<B, Tensor> || std::is_same_v<B, Photon>) {
          using Held = std::decay_t<decltype(*b)>;
          if (flipped) return f(ReversedView<Held>(*b));
          return f(*b);
        } else {
          if (flipped) return f(ReversedView<B>(b));
          return f(b);
        }
      },
      at->value_);
}

}  // namespace talvo

// The composite alternatives hold PackedBasis values themselves; their
// definitions complete the family for every includer.
#include "basis/packed_photon_basis.hpp"
#include "basis/packed_tensor_basis.hpp"
