#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "basis/basis.hpp"
#include "basis/particle_sectors.hpp"

namespace talvo {

class BosonBasis1D;

class BosonBasisBuilder {
 public:
  BosonBasisBuilder(std::uint64_t sites, std::uint64_t states_per_site)
      : sites_(sites), states_per_site_(states_per_site) {}

  BosonBasisBuilder particles(std::uint64_t count) && {
    particles_ = count;
    particle_sectors_.reset();
    return std::move(*this);
  }
  BosonBasisBuilder particle_sectors(SectorList counts) && {
    particle_sectors_ = std::move(counts);
    particles_.reset();
    return std::move(*this);
  }

  // Makes the checks of build() that the request alone decides (all that
  // come before the first state is listed, but whether the states can be
  // held), then answers an empty basis: a request refused by them is
  // refused without any work that grows with its sizes.
  BosonBasisBuilder checks_only() && {
    checks_only_ = true;
    return std::move(*this);
  }
  // Makes the checks of build() and answers the basis without its states:
  // a shell with the
  // chain's properties, by which terms are judged before anything is listed.
  BosonBasisBuilder shell() && {
    shell_ = true;
    return std::move(*this);
  }
  // Whether build() tests that the states can be held (default on).
  BosonBasisBuilder sized(bool on) && {
    sized_ = on;
    return std::move(*this);
  }
  BosonBasis1D build() &&;

 private:
  bool checks_only_ = false;
  bool shell_ = false;
  bool sized_ = true;
  std::optional<std::uint64_t> particles_;
  std::optional<SectorList> particle_sectors_;
  std::uint64_t sites_;
  std::uint64_t states_per_site_;
};

// A chain of bosonic modes holding 0..d-1 bosons each (d = states_per_site),
// site i the base-d digit i of the state, optionally restricted to one total
// particle number or a union of them. States are in ascending order.
class BosonBasis1D : public BasisDefaults<BosonBasis1D, PackedState> {
 public:
  // Basis operations.
  std::uint64_t len() const noexcept { return size_; }
  PackedState state(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    return identity_states_ ? static_cast<PackedState>(index) : states_[index];
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept;

  // The single image of the state under split letters acting right to left.
  std::optional<Transition<PackedState>> apply_local_symbols(PackedState state, const LetterSequence& letters,
                                                             Sites sites) const;
  std::optional<Transition<PackedState>> apply_local(PackedState state, std::string_view text,
                                                     Sites sites) const {
    return apply_local_symbols(state, operator_chars(text, sites), sites);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    auto image = apply_local_symbols(state, term.letters, sites);
    if (image) visitor(image->state, image->amplitude);
  }
  bool operator_preserves_particle_sector(std::string_view text) const;
  // The particles the basis selects.
  CountSector count_sector() const noexcept { return {d_, sites_, particles_, &particle_sectors_}; }

  // Own properties.
  std::optional<std::uint64_t> particles() const noexcept { return particles_; }
  const std::optional<SectorList>& particle_sectors() const noexcept { return particle_sectors_; }
  std::uint64_t sites() const noexcept { return sites_; }
  // Whether every state of the chain is its own index (no sector, no list).
  bool every_state_its_index() const noexcept { return identity_states_; }
  std::uint64_t states_per_site() const noexcept { return d_; }
  // The largest total the chain can hold, sites x (d - 1), saturating.
  std::uint64_t max_particles() const noexcept { return max_particles_; }

  // Occupation of one site (site < sites).
  std::uint64_t occupation(PackedState state, std::uint64_t site) const noexcept {
    if (d_ == 1) return 0;
    if (bits_per_site_ != 0) return static_cast<std::uint64_t>(state >> (site * bits_per_site_)) & (d_ - 1);
    return static_cast<std::uint64_t>((state / place_values_[site]) % d_);
  }
  // d^site (site < sites).
  PackedState place_value(std::uint64_t site) const noexcept { return d_ == 1 ? 1 : place_values_[site]; }

 private:
  friend class BosonBasisBuilder;
  BosonBasis1D() = default;

  std::optional<std::uint64_t> particles_;
  std::optional<SectorList> particle_sectors_;
  std::uint64_t sites_ = 0;
  std::uint64_t d_ = 1;
  std::uint64_t max_particles_ = 0;
  // log2(d) when d >= 2 is a power of two, else 0.
  std::uint32_t bits_per_site_ = 0;
  // d^i for every site when d >= 2 (then at most 127 sites fit in 128 bits).
  std::vector<PackedState> place_values_;

  // States in basis order; an unrestricted chain keeps none (state i is i).
  std::uint64_t size_ = 0;
  bool identity_states_ = false;
  std::vector<PackedState> states_;
};

}  // namespace talvo
