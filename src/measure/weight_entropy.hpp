#pragma once

// Entropies of a list of weights: the spectrum of a reduced density matrix or
// the probabilities of a diagonal ensemble. Both analyses take their
// entropies from here, so one list of weights has one entropy wherever it
// comes from.
//
// Weights at or below the rounding floor n 2^-52 w_max (n the number of
// weights, w_max the largest) count as zero and are left out: an eigensolver
// leaves zero eigenvalues of a matrix of norm w_max at about that size, and a
// Renyi sum of small order would otherwise count them (a pure state and its
// density matrix, whose zeros round differently, would disagree). The kept
// weights are normalised by their sum, so a list and any positive multiple of
// it have the same entropies. The moments are taken relative to the largest
// weight, so that no finite order over- or underflows.

#include <cstddef>
#include <optional>
#include <span>

namespace talvo::measure {

// The floor n 2^-52 w_max: weights at or below it are left out. Each function
// takes n as `rounding_count` when given (for weights of one analysis that
// should share a floor, such as the two sides of a cut, whose spectra have
// different lengths), else the number of weights.
double entropy_weight_floor(std::span<const double> weights, std::size_t rounding_count) noexcept;
double entropy_weight_floor(std::span<const double> weights) noexcept;

// -sum q ln q over the kept weights q (normalised); 0 when no weight is kept.
// NaN when a weight is not finite.
double von_neumann_entropy(std::span<const double> weights, std::size_t rounding_count) noexcept;
double von_neumann_entropy(std::span<const double> weights) noexcept;

// ln(sum q^alpha) / (1 - alpha) over the kept weights q (normalised), for a
// finite order alpha >= 0 other than 1 (alpha = 0 gives the logarithm of the
// number of kept weights); none when no weight is kept. NaN when a weight is
// not finite.
std::optional<double> renyi_entropy(std::span<const double> weights, double alpha,
                                    std::size_t rounding_count) noexcept;
std::optional<double> renyi_entropy(std::span<const double> weights, double alpha) noexcept;

}  // namespace talvo::measure
