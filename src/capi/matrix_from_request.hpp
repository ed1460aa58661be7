#pragma once

#include "capi/term_requests.hpp"
#include "operator/matrix_format.hpp"
#include "operator/operator.hpp"

namespace talvo::capi {

// The operator of an explicit matrix request, of exactly its shape, entries
// at one position added in request order. Entries are checked in order: one
// outside the shape or with a non-finite part is InvalidCoupling "triplet
// index is out of bounds or its value is non-finite" (as is a sum that
// overflows). A matrix whose storage (its entries and a pointer per line of
// its shorter side) cannot be held, or a side too long for any complex
// vector to be addressed, is DimensionMismatch "matrix request of shape
// ({}, {}) is too large to hold", refused before anything is allocated.
Operator matrix_from_request(const MatrixRequest& request, MatrixFormat format);
// The same with every given value times 2^exponent first (exact unless it
// becomes subnormal), so that the zero rule counts from that scale.
Operator matrix_from_request(const MatrixRequest& request, MatrixFormat format, int exponent);

// The checks of `matrix_from_request` alone, in its order: what a plan
// judges before the matrix is built.
void check_matrix_request(const MatrixRequest& request);

// DimensionMismatch `refusal` unless the request's shape is square: where a
// square operator is required, refused before the matrix is built.
void require_square_request(const MatrixRequest& request, const char* refusal);

}  // namespace talvo::capi
