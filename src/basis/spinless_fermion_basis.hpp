#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "basis/basis.hpp"
#include "basis/orbit_projection.hpp"
#include "basis/particle_sectors.hpp"
#include "core/utf8.hpp"

namespace talvo {

// Applies one letter to orbital b (a bit position 0..127) with the
// Jordan-Wigner sign (-1)^(number of occupied orbitals below b). Absent when
// the letter annihilates the state.
inline std::optional<Transition<PackedState>> apply_fermion(PackedState state, unsigned orbital,
                                                            char32_t letter) {
  const PackedState bit = static_cast<PackedState>(1) << orbital;
  const bool occupied = (state & bit) != 0;
  const double sign = (popcount128(state & (bit - 1)) & 1) != 0 ? -1.0 : 1.0;
  switch (letter) {
    case U'+':
      if (occupied) return std::nullopt;
      return Transition<PackedState>{state | bit, Complex(sign, 0.0)};
    case U'-':
      if (!occupied) return std::nullopt;
      return Transition<PackedState>{state & ~bit, Complex(sign, 0.0)};
    case U'I':
      return Transition<PackedState>{state, Complex(1.0, 0.0)};
    case U'n':
      if (!occupied) return std::nullopt;
      return Transition<PackedState>{state, Complex(1.0, 0.0)};
    case U'x':
      return Transition<PackedState>{state ^ bit, Complex(sign, 0.0)};
    case U'y':
      return Transition<PackedState>{state ^ bit, Complex(0.0, occupied ? -sign : sign)};
    case U'z':
      return Transition<PackedState>{state, Complex(occupied ? 0.5 : -0.5, 0.0)};
    default:
      throw_unknown_letter(letter, kFermionLetters);
  }
}

class SpinlessFermionBasis1D;

class SpinlessFermionBasisBuilder {
 public:
  explicit SpinlessFermionBasisBuilder(std::uint64_t sites) : sites_(sites) {}

  SpinlessFermionBasisBuilder particles(std::uint64_t count) && {
    particles_ = count;
    particle_sectors_.reset();
    return std::move(*this);
  }
  SpinlessFermionBasisBuilder particle_sectors(SectorList counts) && {
    particle_sectors_ = std::move(counts);
    particles_.reset();
    return std::move(*this);
  }
  SpinlessFermionBasisBuilder momentum(std::optional<std::int32_t> k) && {
    momentum_ = k;
    return std::move(*this);
  }

  // Makes the checks of build() that the request alone decides (all that
  // come before the first state is listed, but whether the states can be
  // held), then answers an empty basis: a request refused by them is
  // refused without any work that grows with its sizes.
  SpinlessFermionBasisBuilder checks_only() && {
    checks_only_ = true;
    return std::move(*this);
  }
  // Makes the checks of build() and answers the basis without its states:
  // a shell with the
  // chain's properties, by which terms are judged before anything is listed.
  SpinlessFermionBasisBuilder shell() && {
    shell_ = true;
    return std::move(*this);
  }
  // Whether build() tests that the states can be held (default on).
  SpinlessFermionBasisBuilder sized(bool on) && {
    sized_ = on;
    return std::move(*this);
  }
  SpinlessFermionBasis1D build() &&;

 private:
  bool checks_only_ = false;
  bool shell_ = false;
  bool sized_ = true;
  std::optional<std::uint64_t> particles_;
  std::optional<SectorList> particle_sectors_;
  std::optional<std::int32_t> momentum_;
  std::uint64_t sites_;
};

// A chain of fermionic orbitals (orbital i is bit i) in one particle sector or
// a union of them, optionally reduced to a momentum sector of the cyclic
// translation with the fermionic reordering signs.
class SpinlessFermionBasis1D : public BasisDefaults<SpinlessFermionBasis1D, PackedState> {
 public:
  // Basis operations.
  std::uint64_t len() const noexcept { return size_; }
  PackedState state(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    return identity_states_ ? static_cast<PackedState>(index) : states_[index];
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept;

  // The image of the state under split letters acting right to left, neither
  // checked for membership nor reduced.
  std::optional<Transition<PackedState>> unreduced_local_transition_with_symbols(
      PackedState state, const LetterSequence& letters, Sites sites) const;
  std::optional<Transition<PackedState>> unreduced_local_transition(PackedState state, std::string_view text,
                                                                    Sites sites) const {
    return unreduced_local_transition_with_symbols(state, operator_chars(text, sites), sites);
  }

  // The image, reduced to its representative when the chain has a momentum.
  std::optional<Transition<PackedState>> apply_local(PackedState state, std::string_view text,
                                                     Sites sites) const;

  template <typename V>
  void visit_local_unreduced_transitions(PackedState state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    auto image = unreduced_local_transition(state, text, sites);
    if (image) visitor(image->state, image->amplitude);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    auto image = unreduced_local_transition_with_symbols(state, term.letters, sites);
    if (image) visitor(image->state, image->amplitude);
  }

  std::optional<ReductionImage<PackedState>> reduction_image(PackedState state) const;
  std::optional<IndexedTransition> index_transition(PackedState state, std::uint64_t source_orbit_size) const;
  std::uint64_t transition_orbit_size(PackedState state) const;
  bool operator_preserves_particle_sector(std::string_view text) const;
  XyLadderWeights xy_ladder_weights(std::size_t) const noexcept { return fermion_xy_ladder_weights(); }
  // The particles the basis selects.
  CountSector count_sector() const noexcept { return {2, sites_, particles_, &particle_sectors_}; }

  // Own properties.
  std::optional<std::uint64_t> particles() const noexcept { return particles_; }
  const std::optional<SectorList>& particle_sectors() const noexcept { return particle_sectors_; }
  std::optional<std::uint64_t> momentum() const noexcept { return momentum_; }
  std::uint64_t sites() const noexcept { return sites_; }
  // Whether every state of the chain is its own index (no sector, no list).
  bool every_state_its_index() const noexcept { return identity_states_; }
  std::uint64_t orbit_size(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    return momentum_ ? orbit_sizes_[index] : 1;
  }

  // The translate T^j of a state: orbital i moves to (i + j) mod L.
  PackedState translate(PackedState state, std::uint64_t shift) const noexcept;

 private:
  friend class SpinlessFermionBasisBuilder;
  SpinlessFermionBasis1D() = default;
  void reduce(const std::vector<PackedState>& sector_states);

  std::optional<std::uint64_t> particles_;
  std::optional<SectorList> particle_sectors_;
  std::optional<std::uint64_t> momentum_;
  std::uint64_t sites_ = 0;
  PackedState mask_ = 0;

  // States in basis order; an unrestricted chain keeps none (state i is i).
  std::uint64_t size_ = 0;
  bool identity_states_ = false;
  std::vector<PackedState> states_;
  // Momentum sectors: orbit size per representative and every kept member.
  std::vector<std::uint64_t> orbit_sizes_;
  OrbitTable orbits_;
};

}  // namespace talvo
