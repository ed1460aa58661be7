#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/basis.hpp"
#include "basis/sector_reach.hpp"
#include "basis/spinless_fermion_basis.hpp"

namespace talvo {

// Which local occupation patterns of n binary species are allowed. Species s
// of site j is bit s*L + j of a packed state; a site's pattern is the n-bit
// number whose bit s says whether species s occupies it.
class LocalOccupationConstraint {
 public:
  static LocalOccupationConstraint make(std::uint64_t species, std::vector<std::uint64_t> allowed);

  // Whether every site's pattern is allowed.
  bool accepts_packed_state(PackedState state, std::uint64_t sites) const;
  bool allows(std::uint64_t pattern) const noexcept;

  const std::vector<std::uint64_t>& allowed() const noexcept { return allowed_; }
  std::uint64_t species() const noexcept { return species_; }

 private:
  LocalOccupationConstraint(std::vector<std::uint64_t> allowed, std::uint64_t species)
      : allowed_(std::move(allowed)), species_(species) {}
  std::vector<std::uint64_t> allowed_;
  std::uint64_t species_;
};

// An (up, down) particle-count pair.
using SpinfulSector = std::pair<std::uint64_t, std::uint64_t>;

class SpinfulFermionBasis1D;

class SpinfulFermionBasisBuilder {
 public:
  explicit SpinfulFermionBasisBuilder(std::uint64_t sites,
                                      std::optional<std::uint64_t> particles_up = std::nullopt,
                                      std::optional<std::uint64_t> particles_down = std::nullopt)
      : particles_up_(particles_up), particles_down_(particles_down), sites_(sites) {}

  SpinfulFermionBasisBuilder particle_sectors(std::vector<SpinfulSector> pairs) && {
    particle_sectors_ = std::move(pairs);
    particles_up_.reset();
    particles_down_.reset();
    return std::move(*this);
  }
  SpinfulFermionBasisBuilder local_occupation_constraint(LocalOccupationConstraint constraint) && {
    constraint_ = std::move(constraint);
    return std::move(*this);
  }

  // Makes the checks of build() that the request alone decides (all that
  // come before the first state is listed, but whether the states can be
  // held), then answers an empty basis: a request refused by them is
  // refused without any work that grows with its sizes.
  SpinfulFermionBasisBuilder checks_only() && {
    checks_only_ = true;
    return std::move(*this);
  }
  // Makes the checks of build() and answers the basis without its states:
  // a shell with the
  // chain's properties, by which terms are judged before anything is listed.
  SpinfulFermionBasisBuilder shell() && {
    shell_ = true;
    return std::move(*this);
  }
  // Whether build() tests that the states can be held (default on).
  SpinfulFermionBasisBuilder sized(bool on) && {
    sized_ = on;
    return std::move(*this);
  }
  SpinfulFermionBasis1D build() &&;
  // The number of states the build lists, exact where 128 bits hold it
  // (the request's own refusals not judged).
  std::optional<unsigned __int128> exact_size() const;

 private:
  bool checks_only_ = false;
  bool shell_ = false;
  bool sized_ = true;
  std::optional<std::uint64_t> particles_up_;
  std::optional<std::uint64_t> particles_down_;
  std::optional<std::vector<SpinfulSector>> particle_sectors_;
  std::optional<LocalOccupationConstraint> constraint_;
  std::uint64_t sites_;
};

// A chain of L sites with an up and a down orbital each: up orbital j is bit
// j, down orbital j is bit L + j. Basis order is ascending by the up pattern,
// then by the down pattern. Letters act through apply_fermion over the whole
// 2L-bit string, so a down letter sees every occupied up orbital.
class SpinfulFermionBasis1D : public BasisDefaults<SpinfulFermionBasis1D, PackedState> {
 public:
  // Basis operations.
  std::uint64_t len() const noexcept { return states_.size(); }
  PackedState state(std::uint64_t index) const {
    if (index >= states_.size()) throw TalvoError::state_not_in_basis();
    return states_[index];
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept;

  // Applies split letters right to left. With `separated` the letters before
  // position `split` address up orbitals and the rest down orbitals, by site;
  // otherwise sites are orbital numbers 0..2L-1.
  std::optional<Transition<PackedState>> apply_local_symbols(PackedState state, const LetterSequence& letters,
                                                             bool separated, std::size_t split,
                                                             Sites sites) const;
  std::optional<Transition<PackedState>> apply_local(PackedState state, std::string_view text,
                                                     Sites sites) const;
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    auto image = apply_local_symbols(state, term.letters, term.separated, term.split, sites);
    if (image) visitor(image->state, image->amplitude);
  }
  bool operator_preserves_particle_sector(std::string_view text) const;
  XyLadderWeights xy_ladder_weights(std::size_t) const noexcept { return fermion_xy_ladder_weights(); }
  bool operator_preserves_particle_sector_on_sites(std::string_view text, Sites sites) const;

  // Own properties.
  std::optional<std::uint64_t> particles_up() const noexcept { return particles_up_; }
  std::optional<std::uint64_t> particles_down() const noexcept { return particles_down_; }
  const std::optional<std::vector<SpinfulSector>>& particle_sectors() const noexcept {
    return particle_sectors_;
  }
  const std::optional<LocalOccupationConstraint>& local_occupation_constraint() const noexcept {
    return constraint_;
  }
  std::uint64_t sites() const noexcept { return sites_; }

 private:
  friend class SpinfulFermionBasisBuilder;
  SpinfulFermionBasis1D() = default;
  // Sort key of the basis order: the up pattern, then the down pattern.
  PackedState order_key(PackedState state) const noexcept {
    return (static_cast<PackedState>(static_cast<std::uint64_t>(state & up_mask_)) << 64) | (state >> sites_);
  }
  bool sectors_preserved(std::int64_t change_up, std::int64_t change_down) const;
  // The judgement of a part with x or y letters: kept only where no species
  // whose count is selected meets one.
  bool indefinite_part_keeps_sector(std::span<const SiteLetter> up, std::span<const SiteLetter> down) const;

  std::optional<std::uint64_t> particles_up_;
  std::optional<std::uint64_t> particles_down_;
  std::optional<std::vector<SpinfulSector>> particle_sectors_;
  // The sector pairs ascending without repeats, for lookups.
  std::vector<SpinfulSector> distinct_sectors_;
  std::optional<LocalOccupationConstraint> constraint_;
  std::uint64_t sites_ = 0;
  PackedState up_mask_ = 0;
  // Closed-form ranking (one pair, no constraint): number of down patterns.
  bool ranked_ = false;
  std::uint64_t down_count_ = 0;
  std::vector<PackedState> states_;
};

}  // namespace talvo
