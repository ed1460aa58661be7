#pragma once

// PackedPhotonBasis: a matter basis coupled to one photon mode of occupation
// 0 .. cutoff, optionally restricted to one total excitation number (photon
// number plus the matter state's additive quantum number). State m * d + n
// stands for matter state m and photon number n, d = cutoff + 1; basis order
// is matter order, then photon number.
//
// Public API:
//   PackedPhotonBasis::make(matter, cutoff, total_excitations)
//   operator_parts(text)                 (matter text, photon text) split at
//     the one '|'; InvalidOptions asking for that split otherwise.
//   raw_local_transitions(state, text, sites)  images through the matter
//     basis's own (reduced) transitions and the photon mode, merged, sorted,
//     not filtered by membership.
//   reduction_image(state)               reduces the matter part only.
//   matter(), photon_mode(), photon_dimension(), total_excitations(),
//   additive_quantum_number(state), and the basis operations of the packed
//   family. The visits hand over the images of the matter basis's unreduced
//   transitions, so that a caller's index_transition reduces them once.
//   Sites list the matter letters' sites, then 0 for each photon letter.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/boson_basis.hpp"
#include "basis/packed_basis.hpp"
#include "basis/user_basis.hpp"
#include "basis/symmetry_reducer.hpp"
#include "core/box.hpp"

namespace talvo {

class PackedPhotonBasis {
 public:
  using StateType = PackedState;

  // UnsupportedBackend "photon cutoff is too large" for the largest u64.
  static void require_cutoff(std::uint64_t cutoff);
  static PackedPhotonBasis make(PackedBasis matter, std::uint64_t cutoff,
                                std::optional<std::uint64_t> total_excitations);
  // The same basis without its states (length 0): its transitions, for a
  // view that ranks the states itself.
  static PackedPhotonBasis unlisted(PackedBasis matter, std::uint64_t cutoff,
                                    std::optional<std::uint64_t> total_excitations);

  static std::pair<std::string_view, std::string_view> operator_parts(std::string_view text);

  const PackedBasis& matter() const noexcept { return *matter_; }
  const BosonBasis1D& photon_mode() const noexcept { return photon_mode_; }
  std::uint64_t photon_dimension() const noexcept { return photon_dimension_; }
  std::optional<std::uint64_t> total_excitations() const noexcept { return total_excitations_; }
  // Photon number plus the matter state's additive quantum number.
  std::uint64_t additive_quantum_number(PackedState state) const;

  TransitionList<PackedState> raw_local_transitions(PackedState state, std::string_view text,
                                                    Sites sites) const;
  std::optional<ReductionImage<PackedState>> reduction_image(PackedState state) const;

  // Basis operations.
  std::uint64_t len() const noexcept { return states_.size(); }
  bool calls_host_code() const { return matter_->calls_host_code(); }
  PackedState state(std::uint64_t i) const {
    if (i >= states_.size()) throw TalvoError::state_not_in_basis();
    return states_[i];
  }
  std::optional<std::uint64_t> find(PackedState state) const {
    return state_index_.find(state, states_);
  }
  std::uint64_t index(PackedState state) const {
    auto i = find(state);
    if (!i) throw TalvoError::state_not_in_basis();
    return *i;
  }
  // The matter basis's orbit size of the matter part.
  std::uint64_t transition_orbit_size(PackedState state) const;
  std::optional<IndexedTransition> index_transition(PackedState state, std::uint64_t source_orbit_size) const;
  // The raw images that are states of this basis.
  TransitionList<PackedState> apply_local_transitions(PackedState state, std::string_view text,
                                                      Sites sites) const;

  template <typename V>
  void visit_local_unreduced_transitions(PackedState state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    for (const auto& t : unreduced_local_transitions(state, text, sites)) visitor(t.state, t.amplitude);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    visit_local_unreduced_transitions(state, term.text, sites, std::forward<V>(visitor));
  }
  // The images through the matter basis's unreduced transitions (before any
  // symmetry reduction of the matter part), merged and sorted.
  TransitionList<PackedState> unreduced_local_transitions(PackedState state, std::string_view text,
                                                          Sites sites) const;

  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const;
  // The matter basis's x and y parts before the '|' (the photon mode has
  // none).
  XyLadderWeights xy_ladder_weights(std::size_t segment) const;

 private:
  PackedPhotonBasis(BosonBasis1D photon_mode, PackedBasis matter)
      : photon_mode_(std::move(photon_mode)), matter_(std::move(matter)) {}

  template <bool Reduced>
  TransitionList<PackedState> transitions(PackedState state, std::string_view text, Sites sites) const;

  BosonBasis1D photon_mode_;
  std::optional<std::uint64_t> total_excitations_;
  std::vector<PackedState> states_;
  Box<PackedBasis> matter_;
  PackedStateIndex state_index_;
  std::uint64_t photon_dimension_ = 1;
};

}  // namespace talvo
