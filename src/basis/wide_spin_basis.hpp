#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "basis/basis.hpp"
#include "basis/particle_sectors.hpp"
#include "basis/spin_basis.hpp"
#include "basis/wide_state.hpp"

namespace talvo {

// The spin one-half chain over WideState<N>: up to 64N sites, site i is bit i
// (set = up). The states are the ascending list of all states with one of the
// selected up counts or, for at most 24 sites, all states.
template <std::size_t N>
class WideSpinBasis : public BasisDefaults<WideSpinBasis<N>, WideState<N>> {
 public:
  using State = WideState<N>;
  static constexpr std::uint64_t kMaxSites = State::kBits;
  // The largest chain that may be enumerated without an up-count sector.
  static constexpr std::uint64_t kMaxUnrestrictedSites = 24;

  // One up count, or none for the unrestricted chain.
  static WideSpinBasis with_normalization(std::uint64_t sites, std::optional<std::uint64_t> up,
                                          SpinNormalization normalization);
  // A union of up counts; the counts are sorted and repeats dropped.
  static WideSpinBasis from_particle_sectors_with_normalization(std::uint64_t sites, SectorList counts,
                                                                SpinNormalization normalization);
  // No list (unrestricted) or a list of up counts, kept ascending without
  // repeats.
  static WideSpinBasis from_optional_particle_sectors(std::uint64_t sites, std::optional<SectorList> counts,
                                                      SpinNormalization normalization);

  // The number of states such a basis holds, in closed form (saturating);
  // performs the constructors' argument checks.
  static std::uint64_t state_count(std::uint64_t sites, const std::optional<SectorList>& counts);

  // Basis operations.
  std::uint64_t len() const noexcept { return states_.size(); }
  const State& state(std::uint64_t index) const {
    if (index >= states_.size()) throw TalvoError::state_not_in_basis();
    return states_[index];
  }
  std::optional<std::uint64_t> find(const State& state) const noexcept;

  // One term on one state: the image with its amplitude, or absent when the
  // term annihilates the state. Letters act right to left.
  std::optional<Transition<State>> apply_local(const State& state, std::string_view text, Sites sites) const;

  // Without sectors every term keeps the basis; with sectors only a term of
  // definite net change 0.
  bool operator_preserves_particle_sector(std::string_view text) const;
  XyLadderWeights xy_ladder_weights(std::size_t) const noexcept {
    return spin_xy_ladder_weights(normalization_ == SpinNormalization::PauliCartesian ? 1.0 : 0.5);
  }
  // The spins up the basis selects.
  CountSector count_sector() const noexcept { return {2, sites_, std::nullopt, &sectors_}; }

  // Own properties.
  const std::vector<State>& states() const noexcept { return states_; }
  const std::optional<SectorList>& sectors() const noexcept { return sectors_; }
  std::uint64_t sites() const noexcept { return sites_; }
  SpinNormalization normalization() const noexcept { return normalization_; }

  // A basis over the given ascending, repeat-free states (no checks).
  static WideSpinBasis from_sorted_states(std::vector<State> states, std::optional<SectorList> sectors,
                                          std::uint64_t sites, SpinNormalization normalization);

 private:
  WideSpinBasis() = default;

  std::vector<State> states_;
  std::optional<SectorList> sectors_;
  std::uint64_t sites_ = 0;
  SpinNormalization normalization_ = SpinNormalization::AngularMomentum;
};

// Appends every state of `sites` bits with exactly `count` set bits, in
// ascending order, without recursion. Requires count <= sites <= 64N.
template <std::size_t N>
void append_fixed_weight_wide_states(std::uint64_t sites, std::uint64_t count,
                                     std::vector<WideState<N>>& out);

extern template class WideSpinBasis<4>;
extern template class WideSpinBasis<16>;
extern template class WideSpinBasis<64>;
extern template class WideSpinBasis<256>;

using WideSpinBasis4 = WideSpinBasis<4>;
using WideSpinBasis16 = WideSpinBasis<16>;
using WideSpinBasis64 = WideSpinBasis<64>;
using WideSpinBasis256 = WideSpinBasis<256>;

}  // namespace talvo
