#pragma once

// A registered model's operator acting on the host's vectors: applied to a
// batch, between two batches as matrix elements, and as expectation values
// or quantum fluctuations of pure states and density matrices.

#include <vector>

#include "capi/analysis_requests.hpp"
#include "capi/command_result.hpp"
#include "capi/model_view.hpp"
#include "capi/string_enums.hpp"
#include "capi/term_requests.hpp"
#include "operator/operator_terms.hpp"

namespace talvo::capi {

struct RegisteredModel;

// The operator (transposed, conjugated or adjoint as asked) on each vector;
// an empty batch reports the model's dimension.
VectorsResult command_apply_model(const ModelView& model, const json::ComplexBatch& vectors,
                                  OperatorActionRequest action, const ParameterMap& parameters);

// The operator of request terms on the model's basis, built with every check
// off, applied as asked. A packed term model applies it through the batch
// rule of the interop layer; the other variants apply the transformed
// operator to each vector, whose length its shape check judges.
VectorsResult command_apply_terms(const RegisteredModel& model, std::vector<TermRequest> terms,
                                  const json::ComplexBatch& vectors, OperatorActionRequest action);

// The refusals of building those terms that come before any vector is
// touched (the symmetry check, with its remedy), judged without building.
void judge_applied_terms(const RegisteredModel& model, const std::vector<OperatorSpec>& terms);

// Vectors of the source model's basis carried by request terms into the
// target model's basis (through the models' sector projectors where they
// have them); wide-state storage when both models have it, else packed.
VectorsResult command_apply_terms_between(const RegisteredModel& source, const RegisteredModel& target,
                                          std::vector<TermRequest> terms, const json::ComplexBatch& vectors);

// <left i|A|right i> for each i ("diagonal"), else <left i|A|right j> for
// every pair, row by row. DimensionMismatch "diagonal matrix elements
// require equal vector batches" and "matrix-element batch is too large to
// hold" come before the operator is built.
// Those two refusals alone, for a batch of `rows` left and `cols` right
// vectors.
void judge_matrix_element_batches(std::size_t rows, std::size_t cols, bool diagonal);

MeasurementsResult command_matrix_elements(const ModelView& model, const json::ComplexBatch& left,
                                           const json::ComplexBatch& right, bool diagonal,
                                           const ParameterMap& parameters);

// One value per sample, each at the sample's own parameters, of the state
// or density as sent (nothing is normalised).
MeasurementsResult command_measure_model(const ModelView& model, MeasurementRequest measurement,
                                         const std::vector<MeasurementSampleRequest>& samples);

}  // namespace talvo::capi
