#include "capi/matrix_from_request.hpp"

#include <algorithm>
#include <cmath>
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
  const std::string kRefusal = "triplet index is out of bounds or its value is non-finite";
  for (std::size_t k = 0; k < request.entries.size(); ++k) {
    const MatrixEntryRequest& e = request.entries[k];
    const std::string entry = "entry " + std::to_string(k) + " (`row` " + std::to_string(e.row) + ", `column` " +
                              std::to_string(e.column) + ")";
    if (e.row >= rows || e.column >= cols) {
      const std::string shape = std::to_string(rows) + " x " + std::to_string(cols);
      std::string within = rows == 0 || cols == 0
                               ? "the matrix has no entries"
                               : "rows run 0 to " + std::to_string(rows - 1) + " and columns 0 to " +
                                     std::to_string(cols - 1);
      throw TalvoError::invalid_coupling(kRefusal + "; " + entry + " lies outside the `shape` " + shape + ": " +
                                         within);
    }
    if (!std::isfinite(e.value.real()) || !std::isfinite(e.value.imag()))
      throw TalvoError::invalid_coupling(kRefusal + "; " + entry + " has a value that is not finite");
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
  return matrix_from_request(request, format, 0);
}

Operator matrix_from_request(const MatrixRequest& request, MatrixFormat format, int exponent) {
  check_matrix_request(request);
  std::vector<Triplet> triplets;
  triplets.reserve(request.entries.size());
  for (const MatrixEntryRequest& e : request.entries) {
    const Complex value = exponent == 0 ? e.value
                                        : Complex(std::ldexp(e.value.real(), exponent),
                                                  std::ldexp(e.value.imag(), exponent));
    triplets.push_back({e.row, e.column, value});
  }
  return Operator::from_triplets(request.shape[0], request.shape[1], std::move(triplets), format);
}

void require_square_request(const MatrixRequest& request, const char* refusal) {
  if (request.shape[0] != request.shape[1]) throw TalvoError::dimension_mismatch(refusal);
}

}  // namespace talvo::capi
