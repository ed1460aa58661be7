#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo {

// The storage format of an operator matrix. The order is fixed and matches
// the alternatives of `Storage`.
enum class MatrixFormat : std::uint8_t {
  Dense,
  Csc,
  Csr,
  Dia,
  MatrixFree,
};

inline constexpr MatrixFormat kAllMatrixFormats[] = {
    MatrixFormat::Dense, MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::Dia, MatrixFormat::MatrixFree,
};

// "dense", "csc", "csr", "dia" or "matrix_free".
std::string_view matrix_format_name(MatrixFormat format) noexcept;

// The format with that text name, or nothing.
std::optional<MatrixFormat> parse_matrix_format(std::string_view name) noexcept;

}  // namespace talvo
