#pragma once

// How many entries a column of the matrix of a sum of terms can hold, read
// from the terms alone: the letters' local matrices (as the symmetry check
// reads them, term_symmetry.hpp) say which images a local state has. Every
// coupling that keeps a state adds to the one diagonal entry; the couplings
// on one set of sites together give a local state at most as many other
// images as their summed local matrix has entries off its diagonal in that
// state's column. A basis reduced by symmetries sends each image to one
// representative, so the bound holds there too.

#include <cstdint>
#include <optional>
#include <span>

#include "operator/operator_terms.hpp"
#include "operator/term_symmetry.hpp"

namespace talvo {

// The most stored entries of one column (before any cancellation); absent
// when a coupling cannot be read on the lattice (its letters or sites).
std::optional<std::uint64_t> column_entry_bound(const TermLattice& lattice, std::span<const OperatorSpec> terms);

// A bound on the modulus of any entry of that matrix on an unreduced basis:
// the sum over couplings of |coefficient| times the product of their
// factors' largest column sums. Infinite when a coupling cannot be read.
double entry_modulus_bound(const TermLattice& lattice, std::span<const OperatorSpec> terms);

// A bound on the operator norm of that sum, so on any entry of its matrix
// in an orthonormal basis (a basis reduced by symmetries the sum commutes
// with): the sum over couplings of |coefficient| times the product of their
// factors' norm bounds, each the larger of its largest column and row sums.
// Infinite when a coupling cannot be read.
double operator_norm_bound(const TermLattice& lattice, std::span<const OperatorSpec> terms);

}  // namespace talvo
