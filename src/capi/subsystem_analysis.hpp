#pragma once

// Bipartition data of states of a registered model: each sample is lifted
// into a parent model whose basis spans the whole tensor-product space of
// the sites, placed at its tensor-product indices, then traced down to the
// retained sites (subsystem A) and to the others (environment B).

#include <cstdint>
#include <span>
#include <vector>

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "capi/model_view.hpp"
#include "operator/basis_projector.hpp"

namespace talvo::capi {

// D - k zeros followed by the ascending spectrum s of length k; InternalState
// "Schmidt spectrum exceeds a bipartition factor dimension" when k > D.
std::vector<double> pad_spectrum(std::span<const double> spectrum, std::uint64_t dimension);

// The analysis of every sample, in request order, for the source model of
// `source_dimension` states, the parent model and the projector from the
// source into the parent. Every sample answers for its normalised self
// (reduced densities of unit trace, spectra summing to 1), whatever its norm
// or trace; a zero sample is refused. With exchange phases, every array of
// an entry is taken after the phases of this cut (environment sites
// ascending, then the retained sites as listed).
// A lift that drops part of a sample (a parent without room for some of the
// source's states) is refused: InvalidOptions naming the sample and the first
// source state the parent lacks.
SubsystemAnalysisResult command_analyze_subsystem(std::uint64_t source_dimension, const ModelView& parent,
                                                  const BasisProjector& projector,
                                                  const command::AnalyzeSubsystemModel& request);

// The checks of the analysis that need neither the projector nor a sample's
// work, in the order the analysis meets them: the parent against
// local_dimensions and the groups, each sample's length against the
// source's `source_dimension` states, then the answer's size (a fault of the
// request before a verdict on memory); for judging the
// request before the projector is built. `own_parent`: an operator model
// analysed as its own parent. Answers the dimensions of the product space
// and of its two sides.
struct SubsystemDimensions {
  std::uint64_t full = 0;
  std::uint64_t retained = 0;
  std::uint64_t environment = 0;
};
SubsystemDimensions judge_subsystem_analysis(std::uint64_t source_dimension, const ModelView& parent,
                                       const command::AnalyzeSubsystemModel& request, bool own_parent);

// The same for an operator model analysed as its own parent: its vectors are
// read at the product indices of the local dimensions (site 0 the least
// significant digit), with no projector and no basis.
SubsystemAnalysisResult command_analyze_subsystem_of_operator(const ModelView& model,
                                                              const command::AnalyzeSubsystemModel& request);

}  // namespace talvo::capi
