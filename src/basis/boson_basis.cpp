/*
 * Builds the basis of a boson chain with a limited occupation per site, looks up states in it and
 * applies operator strings to them. A state packs the site occupations as digits in base d, so
 * raising or lowering a site adds or subtracts its place value. The builder checks its arguments
 * and sizes the basis before listing states; an unrestricted chain stores no list, since each
 * state is its own index.
 */
#include "basis/boson_basis.hpp"

#include <cmath>

#include "core/checked_arithmetic.hpp"
#include "core/utf8.hpp"

namespace talvo {

BosonBasis1D BosonBasisBuilder::build() && {
  if (sites_ == 0 || states_per_site_ == 0)
    throw TalvoError::invalid_sector("boson sites and states_per_site must be positive");
  // The capacity saturates rather than wraps, so that a huge chain does not
  // refuse a count it can hold.
  const std::uint64_t maximum = saturating_mul(sites_, states_per_site_ - 1);
  // Four sites with 3 states each hold at most 4 * 2 = 8 particles, so a count of 9 is refused.
  if (particles_ && *particles_ > maximum)
    throw TalvoError::invalid_sector("particle count exceeds the local cutoff");
  if (particle_sectors_)
    particle_sectors_ = canonical_particle_sectors(std::move(*particle_sectors_), maximum, "boson");

  const bool restricted = particles_.has_value();
  const std::uint64_t total = particles_.value_or(0);
  // Sized in closed form (with the enumeration's own checks) before anything
  // is allocated.
  const std::uint64_t count =
      fixed_digit_sum_sector_count(sites_, states_per_site_, restricted, total, particle_sectors_);
  const bool identity = !restricted && !particle_sectors_;
  // The chain of every state lists nothing (each state is its own index).
  if (!checks_only_ && sized_ && !identity && count == kSaturated)
    refuse_saturated_count(
        fixed_digit_sum_sector_count_128(sites_, states_per_site_, restricted, total, particle_sectors_));
  if (!checks_only_ && sized_ && !identity) ensure_state_count_holdable(count, sizeof(PackedState));
  if (!checks_only_ && identity && (sized_ || !shell_)) ensure_state_space_indexable(states_per_site_, sites_);
  // All argument checks have run by now; a checks-only build returns an empty basis that is not
  // meant for lookups.
  if (checks_only_) return BosonBasis1D{};

  BosonBasis1D basis;
  basis.particles_ = particles_;
  basis.particle_sectors_ = particle_sectors_;
  basis.sites_ = sites_;
  basis.d_ = states_per_site_;
  basis.max_particles_ = maximum;
  const std::uint64_t d = states_per_site_;
  if (d >= 2) {
    // d^sites fits in 128 bits (checked above), so sites <= 127 here.
    if ((d & (d - 1)) == 0) basis.bits_per_site_ = static_cast<std::uint32_t>(__builtin_ctzll(d));
    basis.place_values_ = digit_place_values(d, sites_);
  }
  // A shell has its parameters and place values but neither states nor a size.
  if (shell_) return basis;

  if (identity) {
    basis.identity_states_ = true;
    basis.size_ = count;
    return basis;
  }
  basis.states_ = fixed_digit_sum_sector_states(sites_, d, restricted, total, particle_sectors_);
  basis.size_ = basis.states_.size();
  return basis;
}

std::optional<std::uint64_t> BosonBasis1D::find(PackedState state) const noexcept {
  if (identity_states_) {
    if (state >= size_) return std::nullopt;
    return static_cast<std::uint64_t>(state);
  }
  return sorted_position(states_, state);
}

std::optional<Transition<PackedState>> BosonBasis1D::apply_local_symbols(PackedState state,
                                                                         const LetterSequence& letters,
                                                                         Sites sites) const {
  check_arity(letters.size(), sites.size());
  Complex amplitude(1.0, 0.0);
  const double half_cutoff = static_cast<double>(d_ - 1) / 2.0;
  // The rightmost letter acts first, and each later one sees the occupation already changed. With
  // d = 3 and n = 2, "+-" on one site lowers to 1 (factor sqrt 2), then raises back to 2 (sqrt 2
  // again), giving amplitude 2.
  for (std::size_t p = letters.size(); p-- > 0;) {
    const std::uint64_t s = sites[p];
    if (s >= sites_) throw TalvoError::site_out_of_range(s, sites_);
    const std::uint64_t n = occupation(state, s);
    switch (letters[p]) {
      case U'+':
        // Raising past the cutoff yields no image, whereas `n` on an empty site yields one with
        // amplitude 0.
        if (n + 1 >= d_) return std::nullopt;
        state += place_value(s);
        amplitude *= std::sqrt(static_cast<double>(n + 1));
        break;
      case U'-':
        if (n == 0) return std::nullopt;
        state -= place_value(s);
        amplitude *= std::sqrt(static_cast<double>(n));
        break;
      case U'I':
        break;
      case U'n':
        amplitude *= static_cast<double>(n);
        break;
      case U'z':
        // Centres the occupation: for d = 3 the values are -1, 0 and 1.
        amplitude *= static_cast<double>(n) - half_cutoff;
        break;
      default:
        throw_unknown_letter(letters[p], kBosonLetters);
    }
  }
  return Transition<PackedState>{state, amplitude};
}

bool BosonBasis1D::operator_preserves_particle_sector(std::string_view text) const {
  // A letter no built-in basis knows is named with the letters this one takes.
  try {
    return sector_union_preserved(text, particles_, particle_sectors_, max_particles_);
  } catch (const TalvoError& error) {
    // Only an invalid operator is reported anew; other errors pass through unchanged.
    if (error.kind() != ErrorKind::InvalidOperator) throw;
    throw_unknown_text(text, kBosonLetters);
  }
}

}  // namespace talvo
