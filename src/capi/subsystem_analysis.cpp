#include "capi/subsystem_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "error/talvo_error.hpp"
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

// The checks that concern the request as a whole, before any sample.
SubsystemAnalysisLayout analysis_layout(const ModelView& parent,
                                        const command::AnalyzeSubsystemModel& request) {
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
    throw TalvoError::dimension_mismatch("explicit parent dimension does not match the local tensor product");
  }
  const std::size_t sites = layout.local_dimensions.size();
  std::vector<bool> retained(sites, false);
  for (const std::uint64_t site : layout.retained_sites) retained[site] = true;
  for (std::size_t site = 0; site < sites; ++site) {
    if (!retained[site]) layout.environment_sites.push_back(site);
  }
  switch (parent.kind) {
    case ModelKind::PackedTerm:
      break;
    case ModelKind::WideTerm:
      throw TalvoError::invalid_options("wide-state models do not expose a u128 physical basis");
    case ModelKind::Operator:
      throw TalvoError::invalid_options("this operator model does not own a physical basis");
    case ModelKind::PackedSector:
      throw TalvoError::invalid_options(
          "a matrix-representation model has a multi-state physical basis; use its explicit "
          "projector-aware operations");
    case ModelKind::WideSector:
      throw TalvoError::invalid_options(
          "a wide matrix-representation model has a multi-state physical basis; use its explicit "
          "projector-aware operations");
  }
  layout.renyi_order = request.renyi_order;
  return layout;
}

SubsystemAnalysisEntry analyze_pure(const SubsystemAnalysisLayout& layout, const EdModel<PackedBasis>& parent,
                                    const BasisProjector& projector, std::uint64_t source_dimension,
                                    std::span<const Complex> psi) {
  if (psi.size() != source_dimension) {
    throw TalvoError::dimension_mismatch("pure subsystem sample does not match the source model");
  }
  std::vector<Complex> rescaled;
  std::vector<Complex> full = parent.scatter_state_vector(
      projector.lifted(measure::near_unit_scale(psi, rescaled)), layout.full_dimension);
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

SubsystemAnalysisEntry analyze_density(const SubsystemAnalysisLayout& layout,
                                       const EdModel<PackedBasis>& parent, const BasisProjector& projector,
                                       std::uint64_t source_dimension, std::span<const Complex> rho) {
  std::uint64_t entries = 0;
  if (__builtin_mul_overflow(source_dimension, source_dimension, &entries) || rho.size() != entries) {
    throw TalvoError::dimension_mismatch("density subsystem sample does not match the source model");
  }
  std::vector<Complex> rescaled;
  std::vector<Complex> full = parent.scatter_density(
      projector.lift_density(measure::near_unit_scale(rho, rescaled)), layout.full_dimension);
  if (!layout.groups.empty()) {
    measure::apply_noncommuting_subsystem_exchange_phases_density(full, layout.local_dimensions,
                                                                  layout.retained_sites, layout.groups);
  }
  SubsystemAnalysisEntry entry;
  entry.density_a =
      measure::partial_trace_density_subsystem(full, layout.local_dimensions, layout.retained_sites);
  entry.density_b =
      measure::partial_trace_density_subsystem(full, layout.local_dimensions, layout.environment_sites);
  entry.spectrum_a = measure::density_matrix_spectrum(entry.density_a, layout.retained_dimension);
  entry.spectrum_b = measure::density_matrix_spectrum(entry.density_b, layout.environment_dimension);
  entry.entropy_a =
      measure::entropy_from_spectrum(entry.spectrum_a, layout.renyi_order, layout.rounding_count);
  entry.entropy_b =
      measure::entropy_from_spectrum(entry.spectrum_b, layout.renyi_order, layout.rounding_count);
  return entry;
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
  const SubsystemAnalysisLayout layout = analysis_layout(parent, request);
  SubsystemAnalysisResult result;
  result.subsystem_dimension = layout.retained_dimension;
  result.environment_dimension = layout.environment_dimension;
  result.samples.reserve(request.samples.size());
  for (const SubsystemSampleRequest& sample : request.samples) {
    if (const auto* pure = std::get_if<SubsystemSample<0>>(&sample)) {
      result.samples.push_back(
          analyze_pure(layout, *parent.packed, projector, source_dimension, pure->values));
    } else {
      const auto& density = std::get<SubsystemSample<1>>(sample);
      result.samples.push_back(
          analyze_density(layout, *parent.packed, projector, source_dimension, density.values));
    }
  }
  return result;
}

}  // namespace talvo::capi
