/*
 * Builds the states of a spinless fermion chain and acts on them with strings of ladder letters.
 * The builder counts and checks first, fills in the chain's properties, then lists states; with a
 * momentum set, reduce() folds them into translation orbits and keeps one representative each.
 * From then on states_, orbit_sizes_ and the orbit table share one index, which the lookups and
 * transition methods depend on. Letters are applied to the bare bit pattern first, and the result
 * is then mapped to its representative with a phase and a norm ratio.
 */
#include "basis/spinless_fermion_basis.hpp"

#include <cmath>
#include <numbers>

#include "basis/sector_count.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/root_of_unity.hpp"

namespace talvo {

SpinlessFermionBasis1D SpinlessFermionBasisBuilder::build() && {
  if (particle_sectors_)
    particle_sectors_ = canonical_particle_sectors(std::move(*particle_sectors_), sites_, "fermion");
  const bool restricted = particles_.has_value();
  // The 0 is only a filler when no count was asked for; restricted is what separates that case
  // from a request for zero particles.
  const std::uint64_t count = particles_.value_or(0);
  // Sized in closed form (with the enumeration's own checks) before anything
  // is allocated; a momentum sector also holds an orbit table entry per state.
  const std::uint64_t size = fixed_weight_sector_count(sites_, restricted, count, particle_sectors_);
  // The chain of every state lists nothing (each state is its own index).
  const bool identity = !momentum_ && !restricted && !particle_sectors_;
  // A momentum sector's build holds a table of its particle sector's
  // states: past what can be held, the sector's own size (its characters'
  // exact sum) is named with the table's bytes.
  if (!checks_only_ && sized_ && !identity) {
    constexpr std::uint64_t kTableBytes = 2 * sizeof(PackedState) + sizeof(OrbitMember) + sizeof(OrbitPhase);
    std::optional<unsigned __int128> sector;
    if (momentum_ && (size == kSaturated || !holdable(size, kTableBytes))) {
      std::optional<SectorList> counts = particle_sectors_;
      if (restricted) counts = SectorList{count};
      sector = chain_sector_dimension(sites_, 2, true, counts, *momentum_, std::nullopt);
      if (sector && *sector > kSaturated) refuse_unindexable(format_u128(*sector));
      const std::optional<unsigned __int128> parent =
          size == kSaturated ? fixed_weight_sector_count_128(sites_, restricted, count, particle_sectors_)
                             : std::optional<unsigned __int128>(size);
      if (sector && parent) refuse_parent_table(*sector, *parent, kTableBytes);
    }
    if (size == kSaturated && !momentum_)
      refuse_saturated_count(fixed_weight_sector_count_128(sites_, restricted, count, particle_sectors_));
    // A saturated size is only a lower bound on the count. An orbit has at most sites_ members, so
    // dividing by sites_ still gives a lower bound on the orbits. The max guards the division,
    // because the zero-site refusal comes further down.
    ensure_state_count_holdable(momentum_ && size == kSaturated ? size / std::max<std::uint64_t>(sites_, 1) : size,
                                momentum_ ? kTableBytes : sizeof(PackedState), momentum_ && size == kSaturated);
  }
  if (!checks_only_ && identity && (sized_ || !shell_)) ensure_state_space_indexable(2, sites_);
  // Has to precede the reduction of the momentum below, which takes a remainder modulo the site
  // count.
  if (momentum_ && sites_ == 0)
    throw TalvoError::invalid_sector("translation sectors require at least one site");
  if (checks_only_) return SpinlessFermionBasis1D{};

  SpinlessFermionBasis1D basis;
  basis.particles_ = particles_;
  basis.particle_sectors_ = particle_sectors_;
  basis.sites_ = sites_;
  // Shifting a 128-bit value by 128 is undefined, so a full-width chain gets its mask separately.
  basis.mask_ = sites_ >= 128 ? ~static_cast<PackedState>(0) : (static_cast<PackedState>(1) << sites_) - 1;

  if (momentum_) {
    const auto L = static_cast<std::int64_t>(sites_);
    // The remainder keeps the sign of the momentum, so negative values are lifted into 0..L-1:
    // with L = 6, -1 becomes 5 and -7 also becomes 5.
    std::int64_t k = static_cast<std::int64_t>(*momentum_) % L;
    if (k < 0) k += L;
    basis.momentum_ = static_cast<std::uint64_t>(k);
  }
  if (shell_) return basis;
  if (!momentum_) {
    if (!restricted && !particle_sectors_) {
      basis.identity_states_ = true;
      basis.size_ = size;
      return basis;
    }
    basis.states_ = fixed_weight_sector_states(sites_, restricted, count, particle_sectors_);
    basis.size_ = basis.states_.size();
    return basis;
  }
  // reduce() reads sites_, mask_ and momentum_, so they must be set by now.
  basis.reduce(fixed_weight_sector_states(sites_, restricted, count, particle_sectors_));
  return basis;
}

// Rotates the pattern upwards by shift sites, with shift below sites_. On 4 sites, 1001 shifted by
// 1 gives 10010 | 1 = 10011, masked to 0011. The early return for 0 avoids a right shift by the
// whole width.
PackedState SpinlessFermionBasis1D::translate(PackedState state, std::uint64_t shift) const noexcept {
  if (shift == 0) return state;
  return ((state << shift) | (state >> (sites_ - shift))) & mask_;
}

void SpinlessFermionBasis1D::reduce(const std::vector<PackedState>& sector_states) {
  const std::uint64_t L = sites_;
  const std::uint64_t k = *momentum_;
  std::vector<Complex> characters(L);
  for (std::uint64_t j = 0; j < L; ++j) {
    // Exponents are reduced modulo L, so equal characters come from the same root: with L = 6, k =
    // 5, j = 4 the exponent is 20 mod 6 = 2.
    characters[j] = root_of_unity((j % L) * (k % L) % L, L);
  }
  const OrbitProjectionTexts texts{"translation projection removed its fermion representative",
                                   "fermion translation does not define a one-dimensional orbit sector"};
  std::vector<OrbitImage> images;
  images.reserve(L);
  std::vector<OrbitMember> members;
  members.reserve(sector_states.size());
  std::vector<PackedState> representatives;

  for (const PackedState s : sector_states) {
    // Each orbit is traced once, from its smallest state.
    images.clear();
    const int N = popcount128(s);
    bool smallest = true;
    for (std::uint64_t j = 0; j < L; ++j) {
      const PackedState t = translate(s, j);
      if (t < s) {
        smallest = false;
        break;
      }
      // Moving the m particles of the top j orbitals past the other N - m
      // reorders them with the sign (-1)^(m (N - m)).
      const int m = j == 0 ? 0 : popcount128(s >> (L - j));
      const double sign = ((m * (N - m)) & 1) != 0 ? -1.0 : 1.0;
      images.push_back({t, static_cast<std::uint32_t>(j), sign * characters[j]});
    }
    if (!smallest) continue;
    // representatives.size() is the index s receives if it is kept, so this call must come before
    // the push. A result of 0 means the momentum admits no state on this orbit, and the next kept
    // orbit takes the index.
    const std::uint64_t n = project_orbit(images, s, representatives.size(), texts, members);
    if (n == 0) continue;
    representatives.push_back(s);
    orbit_sizes_.push_back(n);
  }
  orbits_.assign(std::move(members));
  size_ = representatives.size();
  states_ = std::move(representatives);
}

// In a momentum basis only representatives are found here; other orbit members are resolved
// through orbits_.
std::optional<std::uint64_t> SpinlessFermionBasis1D::find(PackedState state) const noexcept {
  if (identity_states_) {
    if (state >= size_) return std::nullopt;
    return static_cast<std::uint64_t>(state);
  }
  if (!momentum_ && !particle_sectors_ && particles_) {
    // Both tests are needed before ranking: 10001 on 4 sites has the weight of a two-particle
    // state but a bit outside the chain.
    if (static_cast<std::uint64_t>(popcount128(state)) != *particles_ || (state & ~mask_) != 0)
      return std::nullopt;
    return combinatorial_rank(state);
  }
  return sorted_position(states_, state);
}

std::optional<Transition<PackedState>> SpinlessFermionBasis1D::unreduced_local_transition_with_symbols(
    PackedState state, const LetterSequence& letters, Sites sites) const {
  check_arity(letters.size(), sites.size());
  Complex amplitude(1.0, 0.0);
  // The rightmost letter acts first. An empty sequence returns the state with amplitude 1, and a
  // letter that gives no image ends the product at once.
  for (std::size_t p = letters.size(); p-- > 0;) {
    const std::uint64_t s = sites[p];
    if (s >= sites_) throw TalvoError::site_out_of_range(s, sites_);
    auto image = apply_fermion(state, static_cast<unsigned>(s), letters[p]);
    if (!image) return std::nullopt;
    state = image->state;
    amplitude *= image->amplitude;
  }
  return Transition<PackedState>{state, amplitude};
}

std::optional<Transition<PackedState>> SpinlessFermionBasis1D::apply_local(PackedState state,
                                                                           std::string_view text,
                                                                           Sites sites) const {
  auto image = unreduced_local_transition(state, text, sites);
  if (!image || !momentum_) return image;
  // In a momentum basis state must be a representative, since its orbit size is read at its own
  // index. Going from orbit size 4 to 2 scales the amplitude by sqrt(2).
  const double n_s = static_cast<double>(orbit_sizes_[index(state)]);
  const OrbitPhase* target = orbits_.find(image->state);
  if (!target) return std::nullopt;
  const double n_t = static_cast<double>(orbit_sizes_[target->representative_index]);
  return Transition<PackedState>{states_[target->representative_index],
                                 image->amplitude * (std::sqrt(n_s / n_t) * std::conj(target->phase))};
}

// Hands out the stored phase unconjugated and the orbit size without a square root, unlike
// index_transition, which combines both into a finished factor.
std::optional<ReductionImage<PackedState>> SpinlessFermionBasis1D::reduction_image(PackedState state) const {
  if (!momentum_) {
    if (!find(state)) return std::nullopt;
    return ReductionImage<PackedState>::make(state, Complex(1.0, 0.0), 1);
  }
  const OrbitPhase* e = orbits_.find(state);
  if (!e) return std::nullopt;
  return ReductionImage<PackedState>::make(states_[e->representative_index], e->phase,
                                           orbit_sizes_[e->representative_index]);
}

// Gives the same factor as apply_local without the letters' amplitude. The source size is passed
// in, as transition_orbit_size returns it, so one lookup can serve many images of a source.
std::optional<IndexedTransition> SpinlessFermionBasis1D::index_transition(
    PackedState state, std::uint64_t source_orbit_size) const {
  if (!momentum_) {
    auto i = find(state);
    if (!i) return std::nullopt;
    return IndexedTransition{*i, Complex(1.0, 0.0)};
  }
  const OrbitPhase* e = orbits_.find(state);
  if (!e) return std::nullopt;
  const double n_t = static_cast<double>(orbit_sizes_[e->representative_index]);
  return IndexedTransition{e->representative_index,
                           std::sqrt(static_cast<double>(source_orbit_size) / n_t) * std::conj(e->phase)};
}

std::uint64_t SpinlessFermionBasis1D::transition_orbit_size(PackedState state) const {
  if (!momentum_) return 1;
  return orbit_sizes_[index(state)];
}

bool SpinlessFermionBasis1D::operator_preserves_particle_sector(std::string_view text) const {
  // A letter no built-in basis knows is named with the letters this one takes.
  try {
    return sector_union_preserved(text, particles_, particle_sectors_, sites_);
  } catch (const TalvoError& error) {
    // Errors of other kinds pass through unchanged.
    if (error.kind() != ErrorKind::InvalidOperator) throw;
    throw_unknown_text(text, kFermionLetters);
  }
}

}  // namespace talvo
