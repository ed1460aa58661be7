#include "capi/subsystem_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "backend/dense_backend.hpp"
#include "basis/site_layout.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"
#include "json/answer_allowance.hpp"
#include "json/writer.hpp"
#include "measure/bipartition.hpp"
#include "measure/entanglement.hpp"
#include "measure/unit_scale.hpp"

namespace talvo::capi {
namespace {

// What every sample of one command shares.
struct SubsystemAnalysisLayout {
  std::span<const std::uint64_t> local_dimensions;
  std::span<const std::uint64_t> retained_sites;
  std::vector<std::uint64_t> environment_sites;
  std::vector<NoncommutingGroup> groups;
  std::optional<double> renyi_order;
  std::uint64_t retained_dimension = 0;
  std::uint64_t environment_dimension = 0;
  std::uint64_t full_dimension = 0;
  // Every entropy of the command leaves out eigenvalues at the rounding floor
  // of the larger side, max(dA, dB) 2^-52 times the largest: the spectra of
  // both sides and of pure and density samples (whose zeros round apart)
  // then drop the same eigenvalues, so the two sides of a pure state and its
  // density agree at every order.
  std::uint64_t rounding_count = 0;
};

std::vector<NoncommutingGroup> noncommuting_groups(const command::AnalyzeSubsystemModel& request) {
  std::vector<NoncommutingGroup> groups;
  const Complex minus_one(-1.0, 0.0);
  if (!request.noncommuting_groups.empty()) {
    groups.reserve(request.noncommuting_groups.size());
    for (const NoncommutingGroupRequest& group : request.noncommuting_groups) {
      if (const auto* sites = std::get_if<std::vector<std::size_t>>(&group)) {
        groups.emplace_back(std::vector<std::uint64_t>(sites->begin(), sites->end()), minus_one);
      } else {
        const auto& with_phase = std::get<NoncommutingGroupWithPhase>(group);
        groups.emplace_back(std::vector<std::uint64_t>(with_phase.sites.begin(), with_phase.sites.end()),
                            with_phase.phase);
      }
    }
  } else if (request.fermionic) {
    std::vector<std::uint64_t> all(request.local_dimensions.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    groups.emplace_back(std::move(all), minus_one);
  }
  return groups;
}

// A site of a group as the text of a refusal names it.
std::string group_site(std::uint64_t site, const EntryReading& reading) {
  return "site " + std::to_string(site) + " (" + reading.what + ")";
}

// A group site that stands for several fermion orbitals has no place in a
// Jordan–Wigner order. Judged before the groups' other checks (a site of
// such a bundle is rarely of dimension 2), over the sites in range.
void refuse_orbital_bundles(const SiteReadings& readings, std::span<const NoncommutingGroup> groups,
                            const std::string& instead) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint64_t site : groups[g].sites) {
      if (site >= readings.entries.size()) continue;
      const EntryReading& reading = readings.entries[site];
      if (reading.kind != EntryReading::Kind::Orbitals) continue;
      throw TalvoError::invalid_options(
          "noncommuting group " + std::to_string(g) + " holds " + group_site(site, reading) +
          ", several fermion orbitals read as one site, which has no place in a Jordan–Wigner order: group "
          "single orbitals only (those of a fermion factor without a sector, given site by site)" +
          instead);
    }
  }
}

std::string fermionic_instead(bool every_site) {
  return every_site ? "; `fermionic` puts every site in one group, so give `noncommuting_groups` instead"
                    : "";
}

// The groups read through the parent's fermion orbitals. A group of digits
// that are no fermion orbital keeps ascending site order and digit values
// (spins, bosons, a user basis, a plain chain). A group of orbitals takes
// their chain's Jordan–Wigner order and occupations, so a tensor or photon
// parent answers as the plain chain does: a spinful factor's up orbitals come
// first though its positions list the down orbitals first, and a reversed
// factor's digit 1 is the empty orbital. What has no such order is refused.
void read_groups_as_orbitals(const SiteReadings& readings, std::vector<NoncommutingGroup>& groups,
                             bool every_site) {
  const std::string instead = fermionic_instead(every_site);
  if (readings.hidden) {
    throw TalvoError::invalid_options(
        "noncommuting groups need the parent's orbitals in their Jordan–Wigner order, but " +
        *readings.hidden +
        " is callback-defined and the engine does not know its sites: take a parent without callback-defined "
        "parts, or lift the samples with apply_projector_model and take the signs and partial traces on the "
        "host");
  }
  refuse_orbital_bundles(readings, groups, instead);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    NoncommutingGroup& group = groups[g];
    const EntryReading* orbital = nullptr;
    std::uint64_t orbital_site = 0;
    for (const std::uint64_t site : group.sites) {
      const EntryReading& reading = readings.entries[site];
      if (reading.kind == EntryReading::Kind::Orbital && orbital == nullptr) {
        orbital = &reading;
        orbital_site = site;
      }
    }
    if (orbital == nullptr) continue;
    for (const std::uint64_t site : group.sites) {
      const EntryReading& reading = readings.entries[site];
      if (reading.kind != EntryReading::Kind::Orbital || reading.chain != orbital->chain) {
        throw TalvoError::invalid_options(
            "noncommuting group " + std::to_string(g) +
            " joins a fermion orbital and a site outside its chain: " + group_site(orbital_site, *orbital) +
            " and " + group_site(site, reading) +
            "; only the orbitals of one fermion chain have a Jordan–Wigner order (the factors of a tensor "
            "and the "
            "photon mode commute with them): give the orbitals of each fermion chain a group of their own, "
            "or "
            "use one fermion chain over all orbitals" +
            instead);
      }
    }
    std::sort(group.sites.begin(), group.sites.end(), [&](std::uint64_t x, std::uint64_t y) {
      return readings.entries[x].rank < readings.entries[y].rank;
    });
    group.listed_order = true;
    for (const std::uint64_t site : group.sites) {
      if (readings.entries[site].empty_at_one) group.empty_at_one.push_back(site);
    }
  }
}

// The refusal of local dimensions that do not read the parent's sites.
void require_sites_read(const BasisSites& sites, std::span<const std::uint64_t> dims) {
  if (const auto mismatch = sites.local_dimensions_mismatch(dims)) {
    throw TalvoError::dimension_mismatch("local dimensions do not match the parent's sites: " + *mismatch);
  }
}

// The checks that concern the request as a whole, before any sample. With
// `own_parent` the samples are vectors of the parent itself (an operator
// model analysed as its own parent), read at their product indices.
SubsystemAnalysisLayout analysis_layout(const ModelView& parent,
                                        const command::AnalyzeSubsystemModel& request, bool own_parent) {
  SubsystemAnalysisLayout layout;
  layout.groups = noncommuting_groups(request);
  layout.local_dimensions = request.local_dimensions;
  layout.retained_sites = request.retained_sites;
  const auto [a, b] = measure::subsystem_dimensions(layout.local_dimensions, layout.retained_sites);
  layout.retained_dimension = a;
  layout.environment_dimension = b;
  layout.rounding_count = std::max(a, b);
  if (__builtin_mul_overflow(a, b, &layout.full_dimension)) {
    throw TalvoError::dimension_mismatch("Hilbert-space size overflow");
  }
  if (parent.dimension != layout.full_dimension) {
    throw TalvoError::dimension_mismatch(
        "explicit parent dimension does not match the local tensor product: the parent has " +
        std::to_string(parent.dimension) + " states, the product of local_dimensions is " +
        std::to_string(layout.full_dimension) +
        "; the parent must be the full product space of local_dimensions");
  }
  const std::size_t sites = layout.local_dimensions.size();
  std::vector<bool> retained(sites, false);
  for (const std::uint64_t site : layout.retained_sites) retained[site] = true;
  for (std::size_t site = 0; site < sites; ++site) {
    if (!retained[site]) layout.environment_sites.push_back(site);
  }
  // The sites through which the groups are read.
  std::optional<BasisSites> parent_sites;
  switch (parent.kind) {
    case ModelKind::PackedTerm:
      // Site k of the list must be site k of the parent's states, not only
      // their product.
      parent_sites.emplace(parent.packed->basis());
      require_sites_read(*parent_sites, layout.local_dimensions);
      break;
    case ModelKind::WideTerm:
      throw TalvoError::invalid_options("wide-state models do not expose a u128 physical basis");
    case ModelKind::Operator:
      if (!own_parent) {
        throw TalvoError::invalid_options(
            "this operator model does not own a physical basis; an operator model is analysed only as its "
            "own parent (parent_handle equal to handle)");
      }
      // Term components built on a basis of fermion orbitals: the groups
      // read those orbitals as a term model of the basis does. Otherwise
      // every group reads the product digits in ascending order, and only
      // the product of local_dimensions is checked.
      if (const auto& built_on = parent.operator_model->basis_sites();
          !layout.groups.empty() && built_on && built_on->holds_fermions()) {
        parent_sites = *built_on;
        require_sites_read(*parent_sites, layout.local_dimensions);
      }
      break;
    case ModelKind::PackedSector:
      throw TalvoError::invalid_options(
          "a matrix-representation model has a multi-state physical basis; use its explicit "
          "projector-aware operations");
    case ModelKind::WideSector:
      throw TalvoError::invalid_options(
          "a wide matrix-representation model has a multi-state physical basis; use its explicit "
          "projector-aware operations");
  }
  if (!layout.groups.empty() && parent_sites) {
    const bool every_site = request.noncommuting_groups.empty();
    const SiteReadings readings = parent_sites->readings(layout.local_dimensions);
    if (!readings.hidden) refuse_orbital_bundles(readings, layout.groups, fermionic_instead(every_site));
    measure::check_noncommuting_groups(layout.local_dimensions, layout.retained_sites, layout.groups);
    read_groups_as_orbitals(readings, layout.groups, every_site);
  }
  layout.renyi_order = request.renyi_order;
  return layout;
}

// How samples reach the product space: lifted by the projector into the
// parent's basis, then placed at the product indices of the parent's states;
// or, for an operator model analysed as its own parent, taken as they are.
struct SampleRoute {
  const EdModel<PackedBasis>* parent = nullptr;
  const BasisProjector* projector = nullptr;
};

// A lift must keep the sample's weight: the weight that a parent without
// room for a source state drops would otherwise be renormalised away.
constexpr double kLiftWeightTolerance = 1e-10;

// Sums of weights in extended precision, so that comparing two of them is
// not left to the rounding of a long basis.
long double weight_of(std::span<const Complex> values) {
  long double sum = 0.0L;
  for (const Complex z : values) sum += static_cast<long double>(std::norm(z));
  return sum;
}

// Every column's weight in the parent: 1 for a source state the parent
// holds whole.
std::vector<long double> column_weights(const BasisProjector& projector) {
  const auto& offsets = projector.column_offsets();
  const auto& values = projector.values();
  std::vector<long double> weights(projector.reduced_dimension(), 0.0L);
  for (std::uint64_t c = 0; c < weights.size(); ++c) {
    for (std::uint64_t q = offsets[c]; q < offsets[c + 1]; ++q)
      weights[c] += static_cast<long double>(std::norm(values[q]));
  }
  return weights;
}

// Whether `kept` falls short of `total` by more than the tolerance; a total
// that is zero or not finite is left to the analysis's own refusals.
bool lost_weight(long double kept, long double total) {
  return total > 0.0L && total <= std::numeric_limits<long double>::max() &&
         kept < total * (1.0L - kLiftWeightTolerance);
}

// The refusal of a lift that drops part of sample `sample`, naming the first
// source state of nonzero weight `at(a)` that the parent does not hold whole.
template <typename WeightAt>
[[noreturn]] void refuse_lossy_lift(const BasisProjector& projector, std::size_t sample, long double kept,
                                    long double total, WeightAt&& at) {
  std::string text = "the lift into the parent is not an isometry on sample " + std::to_string(sample) +
                     ": it keeps " + format_shortest(static_cast<double>(kept / total)) +
                     " of the sample's weight";
  const std::vector<long double> columns = column_weights(projector);
  for (std::uint64_t a = 0; a < columns.size(); ++a) {
    if (columns[a] < 1.0L - kLiftWeightTolerance && at(a) > 0.0) {
      text += "; the parent lacks part or all of source basis state " + std::to_string(a) +
              " (as a boson or photon parent of a smaller cutoff does)";
      break;
    }
  }
  throw TalvoError::invalid_options(text + "; give a parent that holds every state of the source model");
}

// The length of sample `index` against the source's `source_dimension`
// states; the refusal names the sample, its length and the length it takes.
void require_sample_length(const SubsystemSampleRequest& sample, std::size_t index,
                           std::uint64_t source_dimension) {
  const std::string n = std::to_string(source_dimension);
  if (const auto* pure = std::get_if<SubsystemSample<0>>(&sample)) {
    if (pure->values.size() != source_dimension) {
      throw TalvoError::dimension_mismatch("pure subsystem sample does not match the source model; sample " +
                                           std::to_string(index) + " has " + std::to_string(pure->values.size()) +
                                           " values, and the source model has " + n +
                                           " states: a pure sample gives " + n + " values");
    }
    return;
  }
  const std::size_t length = std::get<SubsystemSample<1>>(sample).values.size();
  std::uint64_t entries = 0;
  const bool overflows = __builtin_mul_overflow(source_dimension, source_dimension, &entries);
  if (overflows || length != entries) {
    throw TalvoError::dimension_mismatch("density subsystem sample does not match the source model; sample " +
                                         std::to_string(index) + " has " + std::to_string(length) +
                                         " values, and the source model has " + n +
                                         " states: a density sample gives " + n + " x " + n +
                                         (overflows ? std::string() : " = " + std::to_string(entries)) +
                                         " values (row-major)");
  }
}

SubsystemAnalysisEntry analyze_pure(const SubsystemAnalysisLayout& layout, const SampleRoute& route,
                                    std::size_t sample, std::span<const Complex> psi) {
  std::vector<Complex> rescaled;
  const std::span<const Complex> scaled = measure::near_unit_scale(psi, rescaled);
  std::vector<Complex> full;
  if (route.projector) {
    const std::vector<Complex> lifted = route.projector->lifted(scaled);
    const long double kept = weight_of(lifted);
    const long double total = weight_of(scaled);
    if (lost_weight(kept, total)) {
      refuse_lossy_lift(*route.projector, sample, kept, total,
                        [&](std::uint64_t a) { return std::norm(scaled[a]); });
    }
    full = route.parent->scatter_state_vector(lifted, layout.full_dimension);
  } else {
    full.assign(scaled.begin(), scaled.end());
  }
  // One exchange convention for every array: the phases of this cut
  // (environment first, retained sites last), applied before the spectrum
  // and both partial traces.
  const std::vector<double> schmidt = measure::canonical_schmidt_spectrum_subsystem_with_exchange_phases(
      full, layout.local_dimensions, layout.retained_sites, layout.groups);
  if (!layout.groups.empty()) {
    measure::apply_noncommuting_subsystem_exchange_phases(full, layout.local_dimensions,
                                                          layout.retained_sites, layout.groups);
  }
  SubsystemAnalysisEntry entry;
  entry.density_a = measure::partial_trace_subsystem(full, layout.local_dimensions, layout.retained_sites);
  entry.density_b = measure::partial_trace_subsystem(full, layout.local_dimensions, layout.environment_sites);
  entry.spectrum_a = pad_spectrum(schmidt, layout.retained_dimension);
  entry.spectrum_b = pad_spectrum(schmidt, layout.environment_dimension);
  entry.entropy_a =
      measure::entropy_from_spectrum(entry.spectrum_a, layout.renyi_order, layout.rounding_count);
  entry.entropy_b = entry.entropy_a;
  return entry;
}

// The lifted density keeps the sample's trace, and no state of the sample's
// diagonal lies partly outside the parent (which the trace alone would miss
// when a density that is not positive cancels what was dropped).
// `kept` is the real trace of the lifted density.
void check_density_lift(const BasisProjector& projector, std::size_t sample, std::uint64_t n,
                        std::span<const Complex> rho, long double kept) {
  long double total = 0.0L, magnitude = 0.0L;
  for (std::uint64_t a = 0; a < n; ++a) {
    total += rho[a * n + a].real();
    magnitude += std::abs(rho[a * n + a]);
  }
  const auto diagonal = [&](std::uint64_t a) { return std::abs(rho[a * n + a]); };
  if (lost_weight(kept, total)) refuse_lossy_lift(projector, sample, kept, total, diagonal);
  if (!(magnitude > 0.0L) || !(magnitude <= std::numeric_limits<long double>::max())) return;
  const std::vector<long double> columns = column_weights(projector);
  long double outside = 0.0L;
  for (std::uint64_t a = 0; a < n; ++a) outside += (1.0L - std::min(columns[a], 1.0L)) * diagonal(a);
  if (outside > kLiftWeightTolerance * magnitude) {
    refuse_lossy_lift(projector, sample, magnitude - outside, magnitude, diagonal);
  }
}

// Both sides' spectra and entropies of reduced densities already traced.
SubsystemAnalysisEntry density_entry(const SubsystemAnalysisLayout& layout, std::vector<Complex> density_a,
                                     std::vector<Complex> density_b) {
  SubsystemAnalysisEntry entry;
  entry.density_a = std::move(density_a);
  entry.density_b = std::move(density_b);
  entry.spectrum_a = measure::density_matrix_spectrum(entry.density_a, layout.retained_dimension);
  entry.spectrum_b = measure::density_matrix_spectrum(entry.density_b, layout.environment_dimension);
  entry.entropy_a =
      measure::entropy_from_spectrum(entry.spectrum_a, layout.renyi_order, layout.rounding_count);
  entry.entropy_b =
      measure::entropy_from_spectrum(entry.spectrum_b, layout.renyi_order, layout.rounding_count);
  return entry;
}

// Above this many product states, a density sample lifted from a smaller
// source is not spread over a dense product-space matrix (dimension squared
// entries, whatever the cut): it is traced eigenvector by eigenvector.
constexpr std::uint64_t kLargestDenseParentDensity = 4096;

// rho = sum_k l_k |v_k><v_k| (rho Hermitian, as the dense route requires):
// each eigenvector is lifted, placed and given the exchange phases like a
// pure sample, and the partial traces of the parts add up with their
// weights. Memory grows with the product space, not its square.
SubsystemAnalysisEntry analyze_density_by_parts(const SubsystemAnalysisLayout& layout,
                                                const SampleRoute& route, std::uint64_t n, std::size_t sample,
                                                std::span<const Complex> rho) {
  const double t = measure::require_density_trace(rho, n);
  const HermitianEigenmatrix parts = backend::hermitian_eigenmatrix(rho, n);
  const std::uint64_t a = layout.retained_dimension;
  const std::uint64_t b = layout.environment_dimension;
  std::vector<Complex> density_a(a * a), density_b(b * b), v(n);
  long double kept = 0.0L;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double weight = parts.eigenvalues[k];
    if (weight == 0.0) continue;
    for (std::uint64_t i = 0; i < n; ++i) v[i] = parts.entry(i, k);
    const std::vector<Complex> lifted = route.projector->lifted(v);
    const long double norm = weight_of(lifted);
    kept += static_cast<long double>(weight) * norm;
    if (!(norm > 0.0L)) continue;
    std::vector<Complex> full = route.parent->scatter_state_vector(lifted, layout.full_dimension);
    if (!layout.groups.empty()) {
      measure::apply_noncommuting_subsystem_exchange_phases(full, layout.local_dimensions,
                                                            layout.retained_sites, layout.groups);
    }
    // The traces come normalised: weigh each by its part's weight in rho / t.
    const double scale = static_cast<double>(static_cast<long double>(weight) * norm / t);
    const auto add = [scale](std::vector<Complex>& into, const std::vector<Complex>& part) {
      for (std::size_t q = 0; q < part.size(); ++q) into[q] += scale * part[q];
    };
    add(density_a, measure::partial_trace_subsystem(full, layout.local_dimensions, layout.retained_sites));
    add(density_b, measure::partial_trace_subsystem(full, layout.local_dimensions, layout.environment_sites));
  }
  check_density_lift(*route.projector, sample, n, rho, kept);
  return density_entry(layout, std::move(density_a), std::move(density_b));
}

SubsystemAnalysisEntry analyze_density(const SubsystemAnalysisLayout& layout, const SampleRoute& route,
                                       std::uint64_t source_dimension, std::size_t sample,
                                       std::span<const Complex> rho) {
  std::vector<Complex> rescaled;
  const std::span<const Complex> scaled = measure::near_unit_scale(rho, rescaled);
  std::vector<Complex> full;
  if (route.projector) {
    if (layout.full_dimension > kLargestDenseParentDensity) {
      return analyze_density_by_parts(layout, route, source_dimension, sample, scaled);
    }
    const std::vector<Complex> lifted = route.projector->lift_density(scaled);
    const std::uint64_t m = route.projector->parent_dimension();
    long double kept = 0.0L;
    for (std::uint64_t i = 0; i < m; ++i) kept += lifted[i * m + i].real();
    check_density_lift(*route.projector, sample, source_dimension, scaled, kept);
    full = route.parent->scatter_density(lifted, layout.full_dimension);
  } else {
    full.assign(scaled.begin(), scaled.end());
  }
  if (!layout.groups.empty()) {
    measure::apply_noncommuting_subsystem_exchange_phases_density(full, layout.local_dimensions,
                                                                  layout.retained_sites, layout.groups);
  }
  return density_entry(
      layout, measure::partial_trace_density_subsystem(full, layout.local_dimensions, layout.retained_sites),
      measure::partial_trace_density_subsystem(full, layout.local_dimensions, layout.environment_sites));
}

// The text of a sample's answer beside its densities (its keys, entropies
// and dimensions), with room to spare.
constexpr std::uint64_t kSampleScalarText = 1024;

// dA^2 + dB^2 for a cut of sides a and b.
std::uint64_t answer_entries(std::uint64_t a, std::uint64_t b) {
  return saturating_add(saturating_mul(a, a), saturating_mul(b, b));
}

// Whether moving one site from the larger side to the smaller makes the
// answer smaller: only then does a cut nearer the middle exist.
bool nearer_cut_exists(const SubsystemAnalysisLayout& layout) {
  const std::uint64_t a = layout.retained_dimension;
  const std::uint64_t b = layout.environment_dimension;
  const bool retained_larger = a > b;
  const std::uint64_t large = retained_larger ? a : b;
  const std::uint64_t small = retained_larger ? b : a;
  const auto sites = retained_larger ? std::span<const std::uint64_t>(layout.retained_sites)
                                     : std::span<const std::uint64_t>(layout.environment_sites);
  for (const std::uint64_t site : sites) {
    const std::uint64_t d = layout.local_dimensions[site];
    if (d < 2 || large % d != 0) continue;
    if (answer_entries(saturating_mul(small, d), large / d) < answer_entries(small, large)) return true;
  }
  return false;
}

// The answer holds both reduced densities of every sample, dA^2 + dB^2
// entries each, as values and then as text (twice, here and in the copy
// handed to the host, with room for the writer's growth and the work of
// the samples besides): judged before any sample is lifted or traced.
void require_holdable_answer(const SubsystemAnalysisLayout& layout, std::size_t samples) {
  if (samples == 0) return;
  const std::uint64_t a = layout.retained_dimension;
  const std::uint64_t b = layout.environment_dimension;
  const std::uint64_t entries = saturating_mul(answer_entries(a, b), samples);
  if (holdable(entries, sizeof(Complex) + 3 * json::Writer::kMaxComplexText)) {
    // Admitted now, before any work: the text of the densities and, per
    // sample, of its few other numbers and keys.
    json::admit_answer_text(saturating_add(saturating_mul(entries, json::Writer::kMaxComplexText),
                                           saturating_mul(samples + 1, kSampleScalarText)));
    return;
  }
  // Fewer samples a call where some fit: as many as fit beside a sample's
  // work (its vectors, its lift, its projector and the eigen-solve of a
  // reduced density), which the plan holds beside the answer.
  const std::uint64_t per_sample =
      saturating_mul(answer_entries(a, b), sizeof(Complex) + 3 * json::Writer::kMaxComplexText);
  const std::uint64_t beside =
      saturating_add(saturating_mul(layout.full_dimension, 14 * sizeof(Complex)),
                     saturating_mul(saturating_mul(std::max(a, b), std::max(a, b)), 4 * sizeof(Complex)));
  // Fitted with a margin, so that the count answers when followed at once.
  const std::uint64_t available = advised_room(available_memory_bytes());
  const std::uint64_t fitting = per_sample == 0 || available <= beside
                                    ? 0
                                    : std::min<std::uint64_t>((available - beside) / per_sample, samples - 1);
  const std::string fewer = fitting > 0 ? "name at most " + std::to_string(fitting) + " samples a call (now " +
                                              std::to_string(samples) + "), or "
                                        : "";
  throw TalvoError::unsupported_backend(
      "the answer of " + std::to_string(saturating_mul(entries, json::Writer::kMaxComplexText)) +
      " bytes is too large to hold: each sample answers density_a of dA^2 and density_b of dB^2 entries, "
      "with dA = " +
      std::to_string(a) + " (the retained sites) and dB = " + std::to_string(b) + " (the environment), for " +
      std::to_string(samples) + (samples == 1 ? " sample" : " samples") + "; " + fewer +
      (nearer_cut_exists(layout) ? "cut nearer the middle (dA and dB closer together), or " : "") +
      "lift the samples with apply_projector_model and take the partial trace on the host");
}

SubsystemAnalysisResult analyze_samples(std::uint64_t source_dimension, const ModelView& parent,
                                        const BasisProjector* projector,
                                        const command::AnalyzeSubsystemModel& request) {
  const SubsystemAnalysisLayout layout = analysis_layout(parent, request, projector == nullptr);
  for (std::size_t k = 0; k < request.samples.size(); ++k)
    require_sample_length(request.samples[k], k, source_dimension);
  require_holdable_answer(layout, request.samples.size());
  const SampleRoute route{parent.packed, projector};
  SubsystemAnalysisResult result;
  result.subsystem_dimension = layout.retained_dimension;
  result.environment_dimension = layout.environment_dimension;
  result.samples.reserve(request.samples.size());
  for (std::size_t k = 0; k < request.samples.size(); ++k) {
    const SubsystemSampleRequest& sample = request.samples[k];
    if (const auto* pure = std::get_if<SubsystemSample<0>>(&sample)) {
      result.samples.push_back(analyze_pure(layout, route, k, pure->values));
    } else {
      const auto& density = std::get<SubsystemSample<1>>(sample);
      result.samples.push_back(analyze_density(layout, route, source_dimension, k, density.values));
    }
  }
  return result;
}

}  // namespace

std::vector<double> pad_spectrum(std::span<const double> spectrum, std::uint64_t dimension) {
  if (spectrum.size() > dimension) {
    throw TalvoError::internal_state("Schmidt spectrum exceeds a bipartition factor dimension");
  }
  std::vector<double> out(dimension - spectrum.size(), 0.0);
  out.insert(out.end(), spectrum.begin(), spectrum.end());
  return out;
}

SubsystemAnalysisResult command_analyze_subsystem(std::uint64_t source_dimension, const ModelView& parent,
                                                  const BasisProjector& projector,
                                                  const command::AnalyzeSubsystemModel& request) {
  return analyze_samples(source_dimension, parent, &projector, request);
}

SubsystemDimensions judge_subsystem_analysis(std::uint64_t source_dimension, const ModelView& parent,
                                             const command::AnalyzeSubsystemModel& request, bool own_parent) {
  const SubsystemAnalysisLayout layout = analysis_layout(parent, request, own_parent);
  // Every sample's length is a fault of the request, answered before the
  // answer's size is judged against memory.
  for (std::size_t k = 0; k < request.samples.size(); ++k)
    require_sample_length(request.samples[k], k, source_dimension);
  require_holdable_answer(layout, request.samples.size());
  return {layout.full_dimension, layout.retained_dimension, layout.environment_dimension};
}

SubsystemAnalysisResult command_analyze_subsystem_of_operator(const ModelView& model,
                                                              const command::AnalyzeSubsystemModel& request) {
  if (model.kind != ModelKind::Operator) {
    throw TalvoError::internal_state("only an operator model is analysed without a projector");
  }
  return analyze_samples(model.dimension, model, nullptr, request);
}

}  // namespace talvo::capi
