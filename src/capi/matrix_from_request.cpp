#include "capi/matrix_from_request.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "capi/model_leaf.hpp"
#include "core/complex.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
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
  // The matrix holds its entries and a pointer per line of its shorter side
  // (a wide matrix is held by rows). What a command does with it beyond
  // holding it (vectors it is applied to, another storage) is counted by
  // the command's plan; only a side whose vectors no address space could
  // hold is refused whatever is held.
  const std::uint64_t lines = std::min(rows, cols);
  if (!addressable(rows, sizeof(Complex)) || !addressable(cols, sizeof(Complex)) ||
      !holdable(compressed_bytes(lines, request.entries.size()), 1)) {
    throw TalvoError::dimension_mismatch("matrix request of shape " + format_shape(rows, cols) +
                                         " is too large to hold");
  }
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
