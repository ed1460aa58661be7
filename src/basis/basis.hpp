#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "basis/operator_letters.hpp"
#include "basis/sector_reach.hpp"
#include "basis/packed_state.hpp"
#include "core/complex.hpp"
#include "core/small_vector.hpp"
#include "core/thresholds.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

// A state's representative under symmetry reduction, with the unit-modulus
// phase relating the state to it and the size of its orbit.
template <typename State>
class ReductionImage {
 public:
  static ReductionImage make(State representative, Complex phase, std::uint64_t orbit_size) {
    if (!finite(phase) || orbit_size == 0)
      throw TalvoError::internal_state("a reduction image requires a positive orbit and finite phase");
    if (!(std::abs(std::hypot(phase.real(), phase.imag()) - 1.0) <= kPhaseTolerance))
      throw TalvoError::internal_state("a reduction-image phase must have unit magnitude");
    return ReductionImage(representative, phase, orbit_size);
  }

  const State& representative() const noexcept { return representative_; }
  Complex phase() const noexcept { return phase_; }
  std::uint64_t orbit_size() const noexcept { return orbit_size_; }

 private:
  ReductionImage(State r, Complex p, std::uint64_t n) : representative_(r), phase_(p), orbit_size_(n) {}
  State representative_;
  Complex phase_;
  std::uint64_t orbit_size_;
};

template <typename State>
struct Transition {
  State state;
  Complex amplitude;
  friend bool operator==(const Transition&, const Transition&) = default;
};

// The images of one state under one term; two entries stay inline.
template <typename State>
using TransitionList = SmallVector<Transition<State>, 2>;

// The images of one state as a transition list: sorted by state (equal states
// kept in production order), the amplitudes of equal states summed in that
// order, sums of modulus at most kZeroTolerance dropped. `images` is sorted.
template <typename Key, std::size_t N>
TransitionList<PackedState> merged_transitions(SmallVector<std::pair<Key, Complex>, N>& images) {
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TransitionList<PackedState> out;
  for (std::size_t i = 0; i < images.size();) {
    Complex sum = images[i].second;
    std::size_t j = i + 1;
    for (; j < images.size() && images[j].first == images[i].first; ++j) sum += images[j].second;
    if (std::hypot(sum.real(), sum.imag()) > kZeroTolerance) out.push_back({images[i].first, sum});
    i = j;
  }
  return out;
}

// Position of an image's representative and the factor its amplitude takes.
struct IndexedTransition {
  std::uint64_t index;
  Complex factor;
};

using Sites = std::span<const std::uint64_t>;

// The term's letters as split by operator_chars, with where the species
// separator stood.
// Whether operations of a basis call code of the host program (callback
// operators or symmetry maps, also inside a composite basis); such work runs
// on the calling thread only.
template <typename Basis>
bool calls_host_code(const Basis& basis) {
  if constexpr (requires { basis.calls_host_code(); })
    return basis.calls_host_code();
  else
    return false;
}

struct PreparsedTerm {
  std::string_view text;
  const LetterSequence& letters;
  bool separated;
  std::size_t split;
};

// A transition visitor receives (state, amplitude) once per image and throws a
// TalvoError to end the visit.
template <typename V, typename State>
concept TransitionVisitor = std::invocable<V&, const State&, Complex>;

// Shared default operations of every basis. A basis derives from
// BasisDefaults<Self, State> and defines at least len, state, find (a
// non-throwing index lookup) and apply_local; it hides any default it
// replaces with its own member of the same name.
template <typename Derived, typename State>
class BasisDefaults {
 public:
  using StateType = State;

  std::uint64_t index(const State& state) const {
    auto found = self().find(state);
    if (!found) throw TalvoError::state_not_in_basis();
    return *found;
  }

  TransitionList<State> apply_local_transitions(const State& state, std::string_view text,
                                                Sites sites) const {
    TransitionList<State> out;
    auto image = self().apply_local(state, text, sites);
    if (image) out.push_back(*image);
    return out;
  }

  template <typename V>
  void visit_local_unreduced_transitions(const State& state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    auto image = self().apply_local(state, text, sites);
    if (image) visitor(image->state, image->amplitude);
  }

  template <typename V>
  void visit_preparsed_local_unreduced_transitions(const State& state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    check_arity(term.letters.size(), sites.size());
    self().visit_local_unreduced_transitions(state, term.text, sites, std::forward<V>(visitor));
  }

  std::optional<ReductionImage<State>> reduction_image(const State& state) const {
    if (!self().find(state)) return std::nullopt;
    return ReductionImage<State>::make(state, Complex(1.0, 0.0), 1);
  }

  std::optional<IndexedTransition> index_transition(const State& state,
                                                    std::uint64_t source_orbit_size) const {
    if constexpr (std::is_same_v<decltype(&Derived::reduction_image),
                                 decltype(&BasisDefaults::reduction_image)>) {
      // The default image is the state itself with phase 1 and orbit size 1,
      // so one lookup answers (this runs once per transition of a build).
      auto i = self().find(state);
      if (!i) return std::nullopt;
      return IndexedTransition{
          *i, std::conj(Complex(1.0, 0.0)) * std::sqrt(static_cast<double>(source_orbit_size))};
    } else {
      auto image = self().reduction_image(state);
      if (!image) return std::nullopt;
      std::uint64_t i = self().index(image->representative());
      return IndexedTransition{
          i, std::conj(image->phase()) * std::sqrt(static_cast<double>(source_orbit_size) /
                                                   static_cast<double>(image->orbit_size()))};
    }
  }

  std::uint64_t transition_orbit_size(const State&) const { return 1; }

  // A part whose text keeps the sector keeps it; a basis that names its
  // count sector judges any other by the states it acts on: it keeps the
  // sector when it is zero on every state of a count it would leave.
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const {
    if (self().operator_preserves_particle_sector(text)) return true;
    if constexpr (requires(const Derived& d) { d.count_sector(); }) {
      return part_keeps_count_sector(text, sites, self().count_sector());
    } else {
      return false;
    }
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace talvo
