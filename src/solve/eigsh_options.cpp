/*
 * Judges an eigen-solve request and its start vector, throwing a TalvoError at the first broken
 * rule and changing nothing. The rules that need the operator dimension run first and then hand
 * over to the dimension-free ones, which can also run alone before an operator exists. Start
 * vectors take a separate path, length before entries. The refusal helpers build the messages, so
 * the order of the checks decides which text a caller sees.
 */
#include "solve/eigsh_options.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/complex.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// The numbers behind a refused eigenpair count and the counts that fit.
std::string eigenpairs_remedy(std::uint64_t k, std::uint64_t n) {
  // Dimensions 0 and 1 leave before the range is written: n - 1 would wrap around for 0 and give
  // "1 to 0" for 1.
  if (n == 0) return "the operator dimension is 0: the basis sector is empty, no state lies in it";
  if (n == 1) {
    return "the operator dimension is 1: a partial solve needs two states or more; " +
           std::string(kDenseSolves) + " answers the one pair";
  }
  const std::string fit = "ask for 1 to " + std::to_string(n - 1);
  const std::string numbers = "eigenpairs is " + std::to_string(k) + " and the operator dimension " +
                              std::to_string(n) + ": ";
  // For n = 5, k = 7 gives "ask for 1 to 4, or for all 5 by" a dense solve; k = 0 gets the range
  // alone.
  if (k == 0) return numbers + fit;
  return numbers + fit + ", or for all " + std::to_string(n) + " by " + std::string(kDenseSolves);
}

// The numbers follow the rule; the dimension only once the basis is known.
[[noreturn]] void refuse_krylov_dimension(std::uint64_t m, std::uint64_t k, std::optional<std::uint64_t> n) {
  std::string numbers = "; krylov_dimension is " + std::to_string(m) + ", eigenpairs " + std::to_string(k);
  if (n) numbers += ", the operator dimension " + std::to_string(*n);
  throw TalvoError::invalid_options("krylov_dimension must exceed eigenpairs and not exceed dimension" + numbers);
}

}  // namespace

void EigshOptions::validate(std::uint64_t n) const {
  const std::uint64_t k = eigenpairs;
  // No k passes when n is 0 or 1, so the remedy must cover both.
  if (k == 0 || k >= n) {
    throw TalvoError::invalid_options("eigenpairs must be positive and smaller than the operator dimension; " +
                                      eigenpairs_remedy(k, n));
  }
  // The negated form also refuses NaN, for which tolerance > 0.0 is false.
  if (!(tolerance > 0.0 && std::isfinite(tolerance)) || max_iterations == 0) {
    throw TalvoError::invalid_options("tolerance and max_iterations must be positive");
  }
  // m = n passes; an m at or below k is left to validate_settings.
  if (krylov_dimension && *krylov_dimension > n) refuse_krylov_dimension(*krylov_dimension, k, n);
  validate_settings();
}

void EigshOptions::validate_settings() const {
  if (eigenpairs == 0) {
    throw TalvoError::invalid_options(
        "eigenpairs must be positive and smaller than the operator dimension; eigenpairs is 0: ask for 1 or "
        "more, fewer than the states of the basis");
  }
  if (!(tolerance > 0.0 && std::isfinite(tolerance)) || max_iterations == 0) {
    throw TalvoError::invalid_options("tolerance and max_iterations must be positive");
  }
  // Equality is refused too: with k = 4, m = 4 throws and m = 5 passes.
  if (krylov_dimension && *krylov_dimension <= eigenpairs)
    refuse_krylov_dimension(*krylov_dimension, eigenpairs, std::nullopt);
  // A Krylov space of m vectors takes m products: a budget below that
  // could not build one.
  if (krylov_dimension && *krylov_dimension > max_iterations) {
    throw TalvoError::invalid_options("krylov_dimension must not exceed max_iterations");
  }
  // get_if yields null for the other targets, so sigma is read only for a Shift.
  if (const auto* shift = std::get_if<eigsh_target::Shift>(&target);
      shift != nullptr && !std::isfinite(shift->sigma)) {
    throw TalvoError::invalid_options("shift must be finite");
  }
}

namespace solve {

void validate_eigsh_initial(std::span<const Complex> initial, std::uint64_t n) {
  // Checked first, so a vector of the wrong length is a dimension mismatch even if it holds NaN.
  if (initial.size() != n) {
    refuse_eigsh_initial_length(initial.size(), n);
  }
  validate_eigsh_initial_entries(initial);
}

void refuse_eigsh_initial_length(std::uint64_t got, std::uint64_t n) {
  throw TalvoError::dimension_mismatch("eigsh initial vector does not match the operator: needs length " +
                                       std::to_string(n) + ", got " + std::to_string(got));
}

void validate_eigsh_initial_entries(std::span<const Complex> initial) {
  for (const Complex& z : initial) {
    if (!finite(z)) {
      throw TalvoError::invalid_options("eigsh initial vector must contain only finite values");
    }
  }
  // Any finite nonzero vector will do: the solvers take it scaled to order
  // one, so that neither its norm's square nor the zero threshold depend on
  // its size.
  const bool zero =
      std::all_of(initial.begin(), initial.end(), [](const Complex& z) { return z == Complex(0.0, 0.0); });
  // The comparison is exact: an entry of 1e-300 passes though its square underflows to 0, while
  // negative zeros count as zero. An empty span is refused here, since all_of is true on it.
  if (zero) throw TalvoError::invalid_options("eigsh initial vector must have nonzero finite norm");
}

}  // namespace solve
}  // namespace talvo
