/*
 * Splits a tensor-product space into retained and environment sites, tabulates the split, and
 * computes or applies the phases picked up when the sites of noncommuting groups are reordered to
 * match it. Each entry point first builds a SubsystemLayout, whose constructor comes before any
 * other work, and then, where groups are given, an ExchangePhases over that layout. The phases
 * need prepare() before for_each(). The two in-place functions share one helper that finishes its
 * checks before the caller's data is touched.
 */
#include "measure/bipartition.hpp"

#include <cmath>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "measure/subsystem_layout.hpp"

namespace talvo {

// The parameters carry a group_ prefix so that `phase` in the body names the member, already
// initialised by then.
NoncommutingGroup::NoncommutingGroup(std::vector<std::uint64_t> group_sites, Complex group_phase)
    : sites(std::move(group_sites)), phase(group_phase) {
  // The finite test comes first because a NaN modulus would compare false against the tolerance
  // and pass. A phase of 0.6 + 0.8i has modulus 1 and is accepted; 1 + 1e-11 is refused.
  if (!finite(phase) || std::abs(std::hypot(phase.real(), phase.imag()) - 1.0) > 1e-12) {
    throw TalvoError::invalid_options("a noncommuting exchange phase must be finite and have unit magnitude");
  }
}

namespace measure {
namespace {

// DimensionMismatch unless `count` values of `size` bytes can be held.
void require_holdable(std::uint64_t count, std::uint64_t size, const char* what) {
  if (!holdable(count, size)) {
    throw TalvoError::dimension_mismatch(std::string(what) + " of " + std::to_string(count) +
                                         " entries is too large to hold");
  }
}

// Validates the layout and the groups, then the length of what the phases act
// on (DimensionMismatch `text` unless `fits(full dimension)`), and calls
// act(prepared phases, full dimension) unless there is no group.
template <typename Fits, typename Act>
void act_with_phases(std::span<const std::uint64_t> local_dimensions,
                     std::span<const std::uint64_t> retained_sites, std::span<const NoncommutingGroup> groups,
                     Fits fits, const char* text, Act act) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  detail::ExchangePhases phases(layout, groups);
  // Checked before the early return, so a wrong length is refused even when there are no phases to
  // apply.
  if (!fits(layout.full_dimension())) throw TalvoError::dimension_mismatch(text);
  if (phases.empty()) return;
  phases.prepare();
  // The only step that writes to the caller's data; everything that can refuse the input has to
  // stay above it.
  act(phases, layout.full_dimension());
}

}  // namespace

SubsystemIndexMap subsystem_index_map(std::span<const std::uint64_t> local_dimensions,
                                      std::span<const std::uint64_t> retained_sites) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  // Two 64-bit indices are stored per full index, hence the factor 2. This must precede the
  // resizes, which would otherwise attempt the allocation first.
  require_holdable(layout.full_dimension(), 2 * sizeof(std::uint64_t), "subsystem index map");
  SubsystemIndexMap map;
  map.full_dimension = layout.full_dimension();
  map.retained_dimension = layout.retained_dimension();
  map.environment_dimension = layout.environment_dimension();
  map.retained_index.resize(map.full_dimension);
  map.environment_index.resize(map.full_dimension);
  // With local dimensions {2, 3} and site 1 retained, f = 5 has digits x0 = 1 and x1 = 2, so a = 2
  // and b = 1.
  detail::SplitIndex(layout).for_each([&](std::uint64_t f, std::uint64_t a, std::uint64_t b) {
    map.retained_index[f] = a;
    map.environment_index[f] = b;
  });
  return map;
}

std::pair<std::uint64_t, std::uint64_t> subsystem_dimensions(std::span<const std::uint64_t> local_dimensions,
                                                             std::span<const std::uint64_t> retained_sites) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  return {layout.retained_dimension(), layout.environment_dimension()};
}

void check_noncommuting_groups(std::span<const std::uint64_t> local_dimensions,
                               std::span<const std::uint64_t> retained_sites,
                               std::span<const NoncommutingGroup> groups) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  // Built only for the checks its constructor makes; prepare() is not called, so no phase is
  // worked out.
  const detail::ExchangePhases phases(layout, groups);
}

std::vector<Complex> noncommuting_subsystem_exchange_phases(std::span<const std::uint64_t> local_dimensions,
                                                            std::span<const std::uint64_t> retained_sites,
                                                            std::span<const NoncommutingGroup> groups) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  detail::ExchangePhases phases(layout, groups);
  require_holdable(layout.full_dimension(), sizeof(Complex), "exchange phase table");
  // Starting from ones makes the table already correct for the early return below, where no group
  // contributes a phase.
  std::vector<Complex> table(layout.full_dimension(), Complex(1.0, 0.0));
  if (phases.empty()) return table;
  phases.prepare();
  phases.for_each([&](std::uint64_t f, Complex phase) { table[f] = phase; });
  return table;
}

void apply_noncommuting_subsystem_exchange_phases(std::span<Complex> state,
                                                  std::span<const std::uint64_t> local_dimensions,
                                                  std::span<const std::uint64_t> retained_sites,
                                                  std::span<const NoncommutingGroup> groups) {
  act_with_phases(
      local_dimensions, retained_sites, groups, [&](std::uint64_t n) { return state.size() == n; },
      "state length does not match the noncommuting subsystem layout",
      [&](const detail::ExchangePhases& phases, std::uint64_t) {
        phases.for_each([&](std::uint64_t f, Complex phase) {
          // Skipping unit phases leaves those amplitudes bit for bit as they were.
          if (phase != Complex(1.0, 0.0)) state[f] *= phase;
        });
      });
}

void apply_noncommuting_subsystem_exchange_phases_density(std::span<Complex> density,
                                                          std::span<const std::uint64_t> local_dimensions,
                                                          std::span<const std::uint64_t> retained_sites,
                                                          std::span<const NoncommutingGroup> groups) {
  // The length is compared with a saturating product because a plain n * n can wrap: n = 2^32
  // would give 0 and match an empty density.
  act_with_phases(
      local_dimensions, retained_sites, groups,
      [&](std::uint64_t n) { return density.size() == saturating_mul(n, n); },
      "density matrix does not match the noncommuting subsystem layout",
      [&](const detail::ExchangePhases& phases, std::uint64_t n) {
        // Every element needs the phases of both its row and its column, so they are stored once,
        // n values rather than n * n. Entries start at zero, so the loop below depends on for_each
        // reaching every index.
        std::vector<Complex> table(n);
        phases.for_each([&](std::uint64_t f, Complex phase) { table[f] = phase; });
        for (std::uint64_t i = 0; i < n; ++i) {
          Complex* row = density.data() + i * n;
          for (std::uint64_t j = 0; j < n; ++j) {
            // Element (i, j) of D rho D^H. With phases -1 at i and 1 at j the element changes
            // sign; with -1 at both the factor is 1 and the element is left alone.
            const Complex factor = table[i] * std::conj(table[j]);
            if (factor != Complex(1.0, 0.0)) row[j] *= factor;
          }
        }
      });
}

}  // namespace measure
}  // namespace talvo
