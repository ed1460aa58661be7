#include "capi/matrix_from_request.hpp"

#include <string>
#include <vector>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"
#include "operator/linear_operator.hpp"

namespace talvo::capi {

void check_matrix_request(const MatrixRequest& request) {
  const std::uint64_t rows = request.shape[0];
  const std::uint64_t cols = request.shape[1];
  for (const MatrixEntryRequest& e : request.entries) {
    if (e.row >= rows || e.column >= cols || !std::isfinite(e.value.real()) ||
        !std::isfinite(e.value.imag())) {
      throw TalvoError::invalid_coupling("triplet index is out of bounds or its value is non-finite");
    }
  }
  // Applying the operator allocates vectors of both lengths.
  require_holdable_vectors(rows, cols, "matrix request");
}

Operator matrix_from_request(const MatrixRequest& request, MatrixFormat format) {
  check_matrix_request(request);
  std::vector<Triplet> triplets;
  triplets.reserve(request.entries.size());
  for (const MatrixEntryRequest& e : request.entries) triplets.push_back({e.row, e.column, e.value});
  return Operator::from_triplets(request.shape[0], request.shape[1], std::move(triplets), format);
}

void require_square_request(const MatrixRequest& request, const char* refusal) {
  if (request.shape[0] != request.shape[1]) throw TalvoError::dimension_mismatch(refusal);
}

}  // namespace talvo::capi
