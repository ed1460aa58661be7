/*
 * Converts storage formats to their text names and back; parsing compares against the names
 * produced here, so both directions stay in step.
 */
#include "operator/matrix_format.hpp"

namespace talvo {

std::string_view matrix_format_name(MatrixFormat format) noexcept {
  switch (format) {
    case MatrixFormat::Dense:
      return "dense";
    case MatrixFormat::Csc:
      return "csc";
    case MatrixFormat::Csr:
      return "csr";
    case MatrixFormat::Dia:
      return "dia";
    case MatrixFormat::MatrixFree:
      return "matrix_free";
  }
  // Reached only by a value outside the enumerators.
  return "dense";
}

std::optional<MatrixFormat> parse_matrix_format(std::string_view name) noexcept {
  for (MatrixFormat format : kAllMatrixFormats) {
    if (matrix_format_name(format) == name) return format;
  }
  return std::nullopt;
}

}  // namespace talvo
