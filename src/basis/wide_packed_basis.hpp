#pragma once

// WidePackedBasis: the closed family of bases over wide states, exchanging
// states as ErasedState so that callers handle every width with one path.
//
// Public API (stable):
//   Alternatives, in order (WidePackedBasis::Variant):
//     Spin4, Spin16, Spin64, Spin256                 WideSpinBasis<N>
//     GeneralSpin4, ..., GeneralSpin256             GeneralBasis<WideSpinBasis<N>>
//     Reversed                                       a boxed WidePackedBasis in
//                                                    reverse order
//   Construction: WidePackedBasis(alternative); WidePackedBasis::reversed;
//     WidePackedBasis::explicit_spin_subspace(basis, states).
//   width_bits(), width_class(): the logical width (site count) and storage
//     class of every state the basis gives and takes.
//   Dispatch for hot loops: basis.visit(f) calls f once with the concrete
//     basis over WideState<N> (`const B&`, or `ReversedView<B>` for a
//     reversed view); f must return the same type for every alternative.
//   Basis operations over ErasedState (one dispatch per call; every given
//     state must have the basis's width and class, else StateNotInBasis):
//     len, state, find, index, reduction_image, transition_orbit_size,
//     index_transition, operator_preserves_particle_sector,
//     visit_local_unreduced_transitions, visit_preparsed_local_unreduced_transitions
//     (visitors are called as visitor(const ErasedState&, Complex)).
//   get_basis_type(sites, states_per_site): the StateWidthClass of a basis.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "basis/basis.hpp"
#include "basis/erased_state.hpp"
#include "basis/general_basis.hpp"
#include "basis/reversed_view.hpp"
#include "basis/wide_spin_basis.hpp"
#include "core/box.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// The storage class of a basis of `sites` sites with `states_per_site`
// local states: InvalidSector below two local states, UnsupportedBackend
// beyond 64-bit arithmetic or 16,384 bits.
StateWidthClass get_basis_type(std::uint64_t sites, std::uint64_t states_per_site);

class WidePackedBasis {
 public:
  using StateType = ErasedState;

  using Spin4 = WideSpinBasis<4>;
  using Spin16 = WideSpinBasis<16>;
  using Spin64 = WideSpinBasis<64>;
  using Spin256 = WideSpinBasis<256>;
  using GeneralSpin4 = GeneralBasis<WideSpinBasis<4>>;
  using GeneralSpin16 = GeneralBasis<WideSpinBasis<16>>;
  using GeneralSpin64 = GeneralBasis<WideSpinBasis<64>>;
  using GeneralSpin256 = GeneralBasis<WideSpinBasis<256>>;
  struct Reversed {
    Box<WidePackedBasis> inner;
  };

  using Variant = std::variant<Spin4, Spin16, Spin64, Spin256, GeneralSpin4, GeneralSpin16, GeneralSpin64,
                               GeneralSpin256, Reversed>;

  template <typename B>
  requires(!std::is_same_v<std::decay_t<B>, Reversed> && !std::is_same_v<std::decay_t<B>, WidePackedBasis> &&
           std::is_constructible_v<Variant, B&&>) WidePackedBasis(B&& basis)
      : value_(std::forward<B>(basis)) {}

  static WidePackedBasis reversed(WidePackedBasis basis);

  // A wide spin basis of the same word count over the given states (sorted,
  // repeats dropped) with their up counts as sectors; a reversed view gives a
  // reversed view of the result.
  static WidePackedBasis explicit_spin_subspace(const WidePackedBasis& basis,
                                                std::span<const ErasedState> states);

  const Variant& value() const noexcept { return value_; }
  bool is_reversed() const noexcept { return std::holds_alternative<Reversed>(value_); }

  // Calls f with the concrete basis, or a ReversedView of it.
  template <typename F>
  std::invoke_result_t<F&, const Spin4&> visit(F&& f) const;

  std::uint64_t width_bits() const noexcept;
  StateWidthClass width_class() const noexcept;

  // Basis operations.
  std::uint64_t len() const {
    return visit([](const auto& b) -> std::uint64_t { return b.len(); });
  }
  ErasedState state(std::uint64_t i) const {
    return visit([&](const auto& b) -> ErasedState { return ErasedState(width_of(b), b.state(i)); });
  }
  std::optional<std::uint64_t> find(const ErasedState& s) const {
    return visit([&](const auto& b) -> std::optional<std::uint64_t> { return b.find(unpack(b, s)); });
  }
  std::uint64_t index(const ErasedState& s) const {
    return visit([&](const auto& b) -> std::uint64_t { return b.index(unpack(b, s)); });
  }
  std::optional<ReductionImage<ErasedState>> reduction_image(const ErasedState& s) const {
    return visit([&](const auto& b) -> std::optional<ReductionImage<ErasedState>> {
      auto image = b.reduction_image(unpack(b, s));
      if (!image) return std::nullopt;
      return ReductionImage<ErasedState>::make(ErasedState(width_of(b), image->representative()),
                                               image->phase(), image->orbit_size());
    });
  }
  std::uint64_t transition_orbit_size(const ErasedState& s) const {
    return visit([&](const auto& b) -> std::uint64_t { return b.transition_orbit_size(unpack(b, s)); });
  }
  std::optional<IndexedTransition> index_transition(const ErasedState& s,
                                                    std::uint64_t source_orbit_size) const {
    return visit([&](const auto& b) -> std::optional<IndexedTransition> {
      return b.index_transition(unpack(b, s), source_orbit_size);
    });
  }
  bool operator_preserves_particle_sector(std::string_view text) const {
    return visit([&](const auto& b) -> bool { return b.operator_preserves_particle_sector(text); });
  }
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
    return visit([&](const auto& b) -> bool { return b.operator_preserves_particle_sector_on_sites(text, sites); });
  }
  XyLadderWeights xy_ladder_weights(std::size_t segment) const {
    return visit([&](const auto& b) -> XyLadderWeights { return xy_ladder_weights_of(b, segment); });
  }
  template <typename V>
  void visit_local_unreduced_transitions(const ErasedState& s, std::string_view text, Sites sites,
                                         V&& visitor) const {
    visit([&](const auto& b) {
      const auto& words = unpack(b, s);
      const std::uint64_t width = width_of(b);
      b.visit_local_unreduced_transitions(
          words, text, sites, [&](const auto& image, Complex a) { visitor(ErasedState(width, image), a); });
    });
  }
  // The letters, separated flag and split are accepted for a common calling
  // form; the wide spin bases parse the text themselves.
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(const ErasedState& s, const PreparsedTerm& term,
                                                   Sites sites, V&& visitor) const {
    visit_local_unreduced_transitions(s, term.text, sites, std::forward<V>(visitor));
  }

  // The wide spin basis under any reduction or reversed view.
  template <typename B>
  static const auto& spin_basis_of(const B& b) noexcept {
    if constexpr (is_reversed_view_v<B>)
      return spin_basis_of(b.inner());
    else if constexpr (requires { b.parent(); })
      return b.parent();
    else
      return b;
  }
  template <typename B>
  static std::uint64_t width_of(const B& b) noexcept {
    return spin_basis_of(b).sites();
  }
  // The words of a state of the basis's form; StateNotInBasis otherwise.
  template <typename B>
  static const typename B::StateType& unpack(const B& b, const ErasedState& s) {
    using W = typename B::StateType;
    const W* words = s.wide_of_form<W::kWords>(width_of(b));
    if (words == nullptr) throw TalvoError::state_not_in_basis();
    return *words;
  }

 private:
  struct ReversedTag {};
  WidePackedBasis(ReversedTag, Box<WidePackedBasis> inner)
      : value_(std::in_place_type<Reversed>, Reversed{std::move(inner)}) {}

  Variant value_;
};

template <typename F>
std::invoke_result_t<F&, const WidePackedBasis::Spin4&> WidePackedBasis::visit(F&& f) const {
  const WidePackedBasis* at = this;
  bool flipped = false;
  while (const auto* r = std::get_if<Reversed>(&at->value_)) {
    at = r->inner.get();
    flipped = !flipped;
  }
  using R = std::invoke_result_t<F&, const Spin4&>;
  return std::visit(
      [&](const auto& b) -> R {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Reversed>) {
          throw TalvoError::internal_state("a reversed basis view was not unwrapped");
        } else {
          if (flipped) return f(ReversedView<B>(b));
          return f(b);
        }
      },
      at->value_);
}

}  // namespace talvo
