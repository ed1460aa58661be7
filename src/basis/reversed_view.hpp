#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "basis/basis.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// A basis seen in reverse order: position i is the inner basis's position
// len - 1 - i. States, orbit sizes, reduction images and transitions are the
// inner basis's; only operations that give or take positions are mapped.
// A light, non-owning view; the closed basis families hand it to visitors of
// a reversed alternative so that their loops stay monomorphic.
template <typename B>
class ReversedView {
 public:
  using Inner = B;
  using StateType = typename B::StateType;

  explicit ReversedView(const B& inner) : inner_(&inner), length_(inner.len()) {}

  const B& inner() const noexcept { return *inner_; }
  // A view calls host code exactly when its inner basis does.
  bool calls_host_code() const { return talvo::calls_host_code(*inner_); }

  std::uint64_t len() const noexcept { return length_; }
  StateType state(std::uint64_t i) const {
    if (i >= length_) throw TalvoError::state_not_in_basis();
    return inner_->state(length_ - 1 - i);
  }
  std::optional<std::uint64_t> find(const StateType& state) const {
    auto j = inner_->find(state);
    if (!j) return std::nullopt;
    return length_ - 1 - *j;
  }
  std::uint64_t index(const StateType& state) const { return length_ - 1 - inner_->index(state); }

  std::optional<IndexedTransition> index_transition(const StateType& state,
                                                    std::uint64_t source_orbit_size) const {
    auto t = inner_->index_transition(state, source_orbit_size);
    if (t) t->index = length_ - 1 - t->index;
    return t;
  }

  auto apply_local_transitions(const StateType& state, std::string_view text, Sites sites) const {
    return inner_->apply_local_transitions(state, text, sites);
  }
  template <typename V>
  void visit_local_unreduced_transitions(const StateType& state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    inner_->visit_local_unreduced_transitions(state, text, sites, std::forward<V>(visitor));
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(const StateType& state, const PreparsedTerm& term,
                                                   Sites sites, V&& visitor) const {
    inner_->visit_preparsed_local_unreduced_transitions(state, term, sites, std::forward<V>(visitor));
  }
  auto reduction_image(const StateType& state) const { return inner_->reduction_image(state); }
  std::uint64_t transition_orbit_size(const StateType& state) const {
    return inner_->transition_orbit_size(state);
  }
  bool operator_preserves_particle_sector(std::string_view text) const {
    return inner_->operator_preserves_particle_sector(text);
  }
  XyLadderWeights xy_ladder_weights(std::size_t segment) const { return xy_ladder_weights_of(*inner_, segment); }
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
    return inner_->operator_preserves_particle_sector_on_sites(text, sites);
  }

 private:
  const B* inner_;
  std::uint64_t length_;
};

// Whether a type is a ReversedView.
template <typename T>
inline constexpr bool is_reversed_view_v = false;
template <typename B>
inline constexpr bool is_reversed_view_v<ReversedView<B>> = true;

}  // namespace talvo
