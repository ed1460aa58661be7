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

// Operator convention of the spin chain.
enum class SpinNormalization : std::uint8_t {
  AngularMomentum = 0,  // Sz = m, S+ and S- plain, Sx = (S+ + S-)/2
  Pauli = 1,            // z = 2m, ladder factor 2, x and y factor 1/2
  PauliCartesian = 2,   // z = 2m, ladder factor 1, x and y factor 1
};

class SpinBasis1D;

// The most kept orbit states a reduced chain tables by default (48 bytes
// each); beyond them each lookup traces the state's orbit instead.
inline constexpr std::uint64_t kSpinOrbitTableStates = std::uint64_t{1} << 22;

// The start of the refusal of a chain whose states need more than the 128
// bits of a packed state; the text goes on with the sites and the spin.
inline constexpr std::string_view kSpinPlaceValueOverflow = "spin-state place value exceeds the u128 backend";
// What to give for a spin request whose `spin_twice` is 0.
inline constexpr std::string_view kSpinTwiceRemedy = "give `spin_twice` 1 (spin one-half) or more";

class SpinBasisBuilder {
 public:
  SpinBasisBuilder(std::uint64_t sites, std::uint16_t spin_twice) : sites_(sites), spin_twice_(spin_twice) {}

  SpinBasisBuilder magnetization(std::uint64_t up) && {
    magnetization_ = up;
    particle_sectors_.reset();
    return std::move(*this);
  }
  SpinBasisBuilder up(std::uint64_t count) && { return std::move(*this).magnetization(count); }
  SpinBasisBuilder particle_sectors(SectorList sectors) && {
    particle_sectors_ = std::move(sectors);
    magnetization_.reset();
    return std::move(*this);
  }
  SpinBasisBuilder momentum(std::optional<std::int32_t> k) && {
    momentum_ = k;
    return std::move(*this);
  }
  SpinBasisBuilder parity(std::optional<std::int8_t> p) && {
    parity_ = p;
    return std::move(*this);
  }
  SpinBasisBuilder normalization(SpinNormalization n) && {
    normalization_ = n;
    return std::move(*this);
  }

  // Makes the checks of build() that the request alone decides (all that
  // come before the first state is listed, but whether the states can be
  // held), then answers an empty basis: a request refused by them is
  // refused without any work that grows with its sizes.
  SpinBasisBuilder checks_only() && {
    checks_only_ = true;
    return std::move(*this);
  }
  // Makes the checks of build() and answers the basis without its states:
  // a shell with the
  // chain's sites, spin, sectors and symmetries, by which terms are judged
  // before anything is listed.
  SpinBasisBuilder shell() && {
    shell_ = true;
    return std::move(*this);
  }
  // Whether build() tests that the states can be held (default on).
  SpinBasisBuilder sized(bool on) && {
    sized_ = on;
    return std::move(*this);
  }
  // The most kept orbit states a reduced chain tables (default
  // kSpinOrbitTableStates); a larger sector finds each entry when
  // asked, with the same values.
  SpinBasisBuilder orbit_table_limit(std::uint64_t states) && {
    orbit_table_limit_ = states;
    return std::move(*this);
  }
  SpinBasis1D build() &&;

 private:
  bool checks_only_ = false;
  bool shell_ = false;
  bool sized_ = true;
  std::uint64_t orbit_table_limit_ = kSpinOrbitTableStates;
  std::optional<std::uint64_t> magnetization_;
  std::optional<SectorList> particle_sectors_;
  std::optional<std::int32_t> momentum_;
  std::uint64_t sites_;
  std::optional<std::int8_t> parity_;
  std::uint16_t spin_twice_;
  SpinNormalization normalization_ = SpinNormalization::AngularMomentum;
};

// A chain of spins S = spin_twice/2 in one magnetisation sector (or a union of
// them), optionally reduced to a momentum and/or reflection-parity sector.
class SpinBasis1D : public BasisDefaults<SpinBasis1D, PackedState> {
 public:
  // Basis operations.
  std::uint64_t len() const noexcept { return size_; }
  PackedState state(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    return identity_states_ ? static_cast<PackedState>(index) : states_[index];
  }
  std::optional<std::uint64_t> find(PackedState state) const noexcept;

  // Every image of the state under the term, before reduction, in the order
  // of the branch walk (all-raising branch first).
  TransitionList<PackedState> unreduced_local_transitions(PackedState state, std::string_view text,
                                                          Sites sites) const;
  TransitionList<PackedState> apply_local_transitions(PackedState state, std::string_view text,
                                                      Sites sites) const;

  template <typename V>
  void visit_local_unreduced_transitions(PackedState state, std::string_view text, Sites sites,
                                         V&& visitor) const {
    const LetterSequence letters = operator_chars(text, sites);
    if (spin_twice_ > 1) check_expanded_letters(text, letters, "images");
    walk(state, letters, sites, visitor);
  }
  template <typename V>
  void visit_preparsed_local_unreduced_transitions(PackedState state, const PreparsedTerm& term, Sites sites,
                                                   V&& visitor) const {
    check_arity(term.letters.size(), sites.size());
    if (spin_twice_ > 1) check_expanded_letters(term.text, term.letters, "images");
    walk(state, term.letters, sites, visitor);
  }

  std::optional<ReductionImage<PackedState>> reduction_image(PackedState state) const;
  std::optional<IndexedTransition> index_transition(PackedState state, std::uint64_t source_orbit_size) const;
  std::uint64_t transition_orbit_size(PackedState state) const;
  bool operator_preserves_particle_sector(std::string_view text) const;
  // The values a site's ladder letters step through.
  std::uint64_t ladder_levels() const noexcept { return std::uint64_t{spin_twice_} + 1; }
  // The quanta up the basis selects.
  CountSector count_sector() const noexcept {
    return {ladder_levels(), sites_, magnetization_, &particle_sectors_};
  }

  // Own properties.
  std::optional<std::uint64_t> magnetization() const noexcept { return magnetization_; }
  const std::optional<SectorList>& particle_sectors() const noexcept { return particle_sectors_; }
  std::optional<std::uint64_t> momentum() const noexcept { return momentum_; }
  std::optional<std::int8_t> parity() const noexcept { return parity_; }
  std::uint64_t sites() const noexcept { return sites_; }
  // Whether every state of the chain is its own index (no sector, no list).
  bool every_state_its_index() const noexcept { return identity_states_; }
  std::uint16_t spin_twice() const noexcept { return spin_twice_; }
  SpinNormalization normalization() const noexcept { return normalization_; }
  PackedState local_dimension() const noexcept { return d_; }
  bool power_of_two() const noexcept { return power_of_two_; }
  std::uint32_t bits_per_site() const noexcept { return bits_per_site_; }
  const std::vector<PackedState>& place_values() const noexcept { return place_values_; }
  const std::vector<double>& z_values() const noexcept { return z_values_; }
  const std::vector<double>& raise_values() const noexcept { return raise_values_; }
  const std::vector<double>& lower_values() const noexcept { return lower_values_; }
  // The weight of each ladder branch of an "x" or "y" letter.
  double xy_factor() const noexcept { return xy_factor_; }
  XyLadderWeights xy_ladder_weights(std::size_t) const noexcept { return spin_xy_ladder_weights(xy_factor_); }
  bool reduced() const noexcept { return momentum_.has_value() || parity_.has_value(); }
  // The order of the group a reduced chain is reduced by: the translations
  // (all sites, or the identity alone), twice that with the reflection.
  std::uint64_t group_order() const noexcept { return (momentum_ ? sites_ : 1) * (parity_ ? 2 : 1); }
  std::uint64_t orbit_size(std::uint64_t index) const {
    if (index >= size_) throw TalvoError::state_not_in_basis();
    return reduced() ? orbit_sizes_[index] : 1;
  }

  // Digit (number of up quanta) of one site.
  std::uint64_t digit(PackedState state, std::uint64_t site) const noexcept {
    if (power_of_two_) return static_cast<std::uint64_t>(state >> (site * bits_per_site_)) & digit_mask_;
    return static_cast<std::uint64_t>((state / place_values_[site]) % d_);
  }

 private:
  friend class SpinBasisBuilder;
  SpinBasis1D() = default;

  // Lists the representatives of the sector's kept orbits, streaming over
  // the particle sector's states (none of which is held), and the table of
  // every kept orbit state when it is small.
  void reduce(std::uint64_t table_limit);
  PackedState translate(PackedState state, std::uint64_t shift) const noexcept;
  PackedState reflect(PackedState state) const noexcept;
  // Whether no image of the state under the sector's group is smaller.
  bool smallest_in_orbit(PackedState state) const noexcept;
  // Every image of the state under the group, in the order the orbit's
  // projection sums them.
  void orbit_images(PackedState state, std::vector<OrbitImage>& images) const;
  // Where a kept orbit state points (its representative's position and its
  // phase): from the table, or from the state's smallest image and that
  // representative's projection, which give the same entry.
  std::optional<OrbitPhase> orbit_phase(PackedState state) const;

  template <typename V>
  void walk(PackedState state, const LetterSequence& letters, Sites sites, V& visitor) const;

  std::optional<std::uint64_t> magnetization_;
  std::optional<SectorList> particle_sectors_;
  std::optional<std::uint64_t> momentum_;
  std::optional<std::int8_t> parity_;
  std::uint64_t sites_ = 0;
  std::uint16_t spin_twice_ = 1;
  SpinNormalization normalization_ = SpinNormalization::AngularMomentum;
  PackedState d_ = 2;
  bool power_of_two_ = true;
  std::uint32_t bits_per_site_ = 1;
  std::uint64_t digit_mask_ = 1;
  std::vector<PackedState> place_values_;
  std::vector<double> z_values_, raise_values_, lower_values_;
  double xy_factor_ = 0.5;

  // States in basis order; an unrestricted chain keeps none (state i is i).
  std::uint64_t size_ = 0;
  bool identity_states_ = false;
  StateArray states_;
  // Fixed up count on at most 64 sites: rank contributions of one state byte,
  // indexed by (byte position, set bits below it, byte value).
  std::vector<std::uint64_t> rank_bytes_;
  // Reduced chains: orbit sizes per representative, the sector's
  // characters (one per translation), and every kept orbit member with its
  // representative's position and phase when the sector keeps at most
  // the builder's limit of them (orbit_table_); larger sectors find an entry
  // from the state when asked, so that their build holds the
  // representatives only.
  std::vector<std::uint64_t> orbit_sizes_;
  std::vector<Complex> characters_;
  bool orbit_table_ = false;
  OrbitTable orbits_;
};

template <typename V>
void SpinBasis1D::walk(PackedState state, const LetterSequence& letters, Sites sites, V& visitor) const {
  // Terms without "x" or "y" have a single branch: walk it directly.
  bool branching = false;
  for (const char32_t c : letters) branching = branching || c == U'x' || c == U'y';
  if (!branching) {
    PackedState t = state;
    double amplitude = 1.0;
    for (std::size_t p = letters.size(); p-- > 0;) {
      const std::uint64_t s = sites[p];
      if (s >= sites_) throw TalvoError::site_out_of_range(s, sites_);
      const std::uint64_t k = digit(t, s);
      double factor;
      switch (letters[p]) {
        case U'I':
          continue;
        case U'z':
          factor = z_values_[k];
          break;
        case U'+':
          factor = raise_values_[k];
          t += place_values_[s];
          break;
        case U'-':
          factor = lower_values_[k];
          t -= place_values_[s];
          break;
        default:
          throw_unknown_letter(letters[p], kSpinLetters);
      }
      if (factor == 0.0) return;
      amplitude *= factor;
    }
    visitor(t, Complex(amplitude, 0.0));
    return;
  }
  struct Branch {
    PackedState state;
    Complex amplitude;
    std::size_t remaining;
  };
  SmallVector<Branch, 4> pending;
  pending.push_back({state, Complex(1.0, 0.0), letters.size()});
  const double g = xy_factor_;
  while (!pending.empty()) {
    Branch branch = pending.back();
    pending.pop_back();
    bool alive = true;
    while (branch.remaining > 0) {
      const std::size_t p = --branch.remaining;
      const std::uint64_t s = sites[p];
      if (s >= sites_) throw TalvoError::site_out_of_range(s, sites_);
      const std::uint64_t k = digit(branch.state, s);
      const char32_t letter = letters[p];
      if (letter == U'I') continue;
      if (letter == U'z') {
        const double z = z_values_[k];
        if (z == 0.0) {
          alive = false;
          break;
        }
        branch.amplitude *= z;
      } else if (letter == U'+') {
        const double r = raise_values_[k];
        if (r == 0.0) {
          alive = false;
          break;
        }
        branch.state += place_values_[s];
        branch.amplitude *= r;
      } else if (letter == U'-') {
        const double l = lower_values_[k];
        if (l == 0.0) {
          alive = false;
          break;
        }
        branch.state -= place_values_[s];
        branch.amplitude *= l;
      } else if (letter == U'x' || letter == U'y') {
        const double r = raise_values_[k];
        const double l = lower_values_[k];
        const Complex raise_coef = letter == U'x' ? Complex(g, 0.0) : Complex(0.0, -g);
        const Complex lower_coef = letter == U'x' ? Complex(g, 0.0) : Complex(0.0, g);
        if (r != 0.0 && l != 0.0) {
          pending.push_back({branch.state - place_values_[s], branch.amplitude * lower_coef * l, p});
          branch.state += place_values_[s];
          branch.amplitude *= raise_coef * r;
        } else if (r != 0.0) {
          branch.state += place_values_[s];
          branch.amplitude *= raise_coef * r;
        } else if (l != 0.0) {
          branch.state -= place_values_[s];
          branch.amplitude *= lower_coef * l;
        } else {
          alive = false;
          break;
        }
      } else {
        throw_unknown_letter(letter, kSpinLetters);
      }
    }
    if (alive) visitor(branch.state, branch.amplitude);
  }
}

}  // namespace talvo
