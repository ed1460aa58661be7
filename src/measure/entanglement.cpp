/*
 * Reduces a pure state or a density matrix to a subset of its sites and turns such matrices into
 * spectra and entropies. A state is tested for length and norm, split into blocks and handled
 * through one Gram matrix per block; a density is tested for trace and Hermiticity and then summed
 * or decomposed directly. Spectra from both routes meet in accepted_spectrum, which sorts them and
 * holds their sum against the trace. Layouts are built before the data is looked at, so errors in
 * the site lists come first. The entropy functions work on a finished spectrum and depend on none
 * of these steps.
 */
#include "measure/entanglement.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "backend/dense_backend.hpp"
#include "backend/gram_eigenvalues.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/complex.hpp"
#include "core/number_format.hpp"
#include "core/thresholds.hpp"
#include "core/total_order.hpp"
#include "error/talvo_error.hpp"
#include "measure/density_tolerance.hpp"
#include "measure/schmidt_blocks.hpp"
#include "measure/subsystem_layout.hpp"
#include "measure/weight_entropy.hpp"
#include "operator/linear_operator.hpp"

namespace talvo::measure {
namespace {

// Rounding allowance per unit of matrix dimension and scale. At scale 1 it overtakes the fixed
// floor of 1e-10 only from about n = 1760.
constexpr double kSpectrumUnit = 5.684341886080802e-14;  // 2^-44

// |psi|^2 summed in index order, refused unless finite and above 2^-52.
double checked_squared_norm(std::span<const Complex> state) {
  double sum = 0.0;
  for (const Complex z : state) sum += z.real() * z.real() + z.imag() * z.imag();
  // Infinite or NaN amplitudes and squares that overflow all show up in the sum, so one test
  // covers them. The bound from below also matters because callers divide by this value.
  if (!finite(sum) || sum <= kZeroTolerance) {
    throw TalvoError::invalid_options("state must have positive finite norm");
  }
  return sum;
}

// Runs before the norm is taken, so a state of the wrong length is reported as such even when its
// norm is unusable too.
void check_state_length(std::span<const Complex> state, const detail::SubsystemLayout& layout) {
  if (state.size() != layout.full_dimension()) {
    throw TalvoError::dimension_mismatch("state length does not match the product of local dimensions");
  }
}

// Sorts the singular values sigma of an n x n Hermitian matrix with trace t
// and largest entry modulus mu, and accepts them as its spectrum when the
// matrix is positive semidefinite within the tolerance.
std::vector<double> accepted_spectrum(std::vector<double> sigma, Complex trace, double mu, std::uint64_t n) {
  // A plain < is not a strict weak ordering once a NaN is present, and the sort requires one;
  // comparing keys avoids that.
  std::stable_sort(sigma.begin(), sigma.end(),
                   [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  double sum = -0.0;
  for (const double s : sigma) sum += s;
  // With a NaN sum the tolerance still comes from mu; the comparisons against the sum then fail
  // and the last error below is thrown.
  const double scale = std::max(1.0, std::isnan(sum) ? mu : std::max(mu, sum));
  // For n = 4 at scale 1 the product is about 2.3e-13 and the floor 1e-10 applies; for n = 4096 it
  // is about 2.3e-10 and takes over.
  const double tolerance = std::max(1e-10, scale * static_cast<double>(n) * kSpectrumUnit);
  const double t = trace.real();
  // Singular values are the moduli of the eigenvalues, so their sum equals the trace only when no
  // eigenvalue is negative. This is how positivity is tested without knowing any sign.
  if (std::abs(trace.imag()) <= tolerance && t >= -tolerance && std::abs(sum - t) <= tolerance) {
    return sigma;
  }
  // Each negative eigenvalue -x adds x to the sum but takes x from the trace, hence the half.
  // Eigenvalues 0.7, 0.5 and -0.2 give sum 1.4 and trace 1.0, and the message reports 0.2.
  if (sum >= t && t >= -tolerance) {
    throw TalvoError::invalid_options(
        "density matrix is not positive semidefinite; negative spectral mass is " +
        format_scientific((sum - t) / 2.0));
  }
  throw TalvoError::invalid_options("density matrix must have a finite nonnegative real trace");
}

// Returns the trace of one Gram block and raises `largest`, which the caller carries from block to
// block so that it ends as the maximum over all of them.
template <typename T>
double diagonal_sum(const std::vector<T>& gram, std::size_t n, double& largest) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::real(gram[i * n + i]);
    sum += d;
    largest = std::max(largest, d);
  }
  return sum;
}

// The spectrum of M M^H / nu for the blocks of M: per block the eigenvalues of
// the smaller Gram matrix (their moduli, as singular values), zeros for the
// rest of its rows and for rows without entries. The Gram blocks are
// Hermitian by construction and their entries are bounded by the largest
// diagonal entry, which stands for the largest modulus.
std::vector<double> block_spectrum(const detail::SchmidtBlocks& blocks, std::uint64_t rows, double nu) {
  std::vector<double> sigma;
  sigma.reserve(rows);
  double trace = 0.0;
  double largest = 0.0;
  for (std::size_t k = 0; k < blocks.blocks(); ++k) {
    const std::uint64_t nr = blocks.rows(k);
    const std::uint64_t nc = blocks.cols(k);
    // M M^H and M^H M have the same nonzero eigenvalues, so the smaller one suffices. A 6 x 2
    // block is solved as a 2 x 2 problem and the four missing row eigenvalues are appended below
    // as zeros.
    const auto side = nr <= nc ? backend::GramSide::Rows : backend::GramSide::Columns;
    const std::uint64_t n = std::min(nr, nc);
    std::vector<double> values;
    if (blocks.real()) {
      const auto gram = backend::gram_matrix(blocks.real_values(k), nr, nc, 1.0 / nu, side);
      trace += diagonal_sum(gram, n, largest);
      values = backend::symmetric_eigenvalues(gram, n);
    } else {
      const auto gram = backend::gram_matrix(blocks.complex_values(k), nr, nc, 1.0 / nu, side);
      trace += diagonal_sum(gram, n, largest);
      values = backend::hermitian_eigenvalues(gram, n);
    }
    // Rounding can leave a zero eigenvalue slightly negative; the modulus gives accepted_spectrum
    // the singular values it expects, and its trace test still sees the difference.
    for (const double v : values) sigma.push_back(std::abs(v));
    sigma.resize(sigma.size() + (nr - n), 0.0);
  }
  sigma.resize(rows, 0.0);
  return accepted_spectrum(std::move(sigma), Complex(trace, 0.0), largest, rows);
}

// The spectrum of the reduced density matrix of `layout`'s retained sites,
// with the exchange phases applied to the amplitudes when given.
std::vector<double> retained_spectrum(std::span<const Complex> state, const detail::SubsystemLayout& layout,
                                      const detail::ExchangePhases* phases) {
  check_state_length(state, layout);
  const double nu = checked_squared_norm(state);
  const detail::SchmidtBlocks blocks(state, layout, phases);
  return block_spectrum(blocks, layout.retained_dimension(), nu);
}

}  // namespace

std::vector<Complex> partial_trace_subsystem(std::span<const Complex> state,
                                             std::span<const std::uint64_t> local_dimensions,
                                             std::span<const std::uint64_t> retained_sites) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  check_state_length(state, layout);
  const double nu = checked_squared_norm(state);
  const std::uint64_t r = layout.retained_dimension();
  // Judged before r * r is formed for the allocation below.
  checked_dense_count(r, r);
  const detail::SchmidtBlocks blocks(state, layout, nullptr);
  // Starts at zero and is written only inside blocks, so entries linking rows of different blocks
  // remain zero.
  std::vector<Complex> rho(r * r);
  for (std::size_t k = 0; k < blocks.blocks(); ++k) {
    const auto rows = blocks.row_indices(k);
    const std::size_t n = rows.size();
    // Generic because the Gram matrix is real or complex depending on the blocks. With r = 4 and
    // block rows {1, 3}, gram entry (0, 1) lands in rho[1 * 4 + 3].
    const auto scatter = [&](const auto& gram) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) rho[rows[i] * r + rows[j]] = gram[i * n + j];
      }
    };
    if (blocks.real()) {
      // The row side is required here whatever the block's shape: the matrix itself is wanted, and
      // the column side shares only its nonzero eigenvalues.
      scatter(
          backend::gram_matrix(blocks.real_values(k), n, blocks.cols(k), 1.0 / nu, backend::GramSide::Rows));
    } else {
      scatter(backend::gram_matrix(blocks.complex_values(k), n, blocks.cols(k), 1.0 / nu,
                                   backend::GramSide::Rows));
    }
  }
  return rho;
}

// Reads n * n entries without testing the span, so the caller must have checked its length.
double require_density_trace(std::span<const Complex> density, std::uint64_t n) {
  Complex trace(0.0, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) trace += density[i * n + i];
  if (!finite(trace.real()) || trace.real() <= kZeroTolerance ||
      std::abs(trace.imag()) > kDensityTolerance * trace.real()) {
    throw TalvoError::invalid_options("density matrix must have a positive real trace");
  }
  // Judged on the scale of the normalised density rho / t.
  const double hermitian_bound = kDensityTolerance * trace.real();
  // The diagonal is included: there the difference is twice the imaginary part, so each diagonal
  // entry may carry at most half the bound.
  for (std::uint64_t w = 0; w < n; ++w) {
    for (std::uint64_t j = 0; j < n; ++j) {
      const Complex x = density[w * n + j];
      const Complex y = density[j * n + w];
      if (std::hypot(x.real() - y.real(), x.imag() + y.imag()) > hermitian_bound) {
        throw TalvoError::invalid_options("density matrix must be Hermitian");
      }
    }
  }
  return trace.real();
}

std::vector<Complex> partial_trace_density_subsystem(std::span<const Complex> density,
                                                     std::span<const std::uint64_t> local_dimensions,
                                                     std::span<const std::uint64_t> retained_sites) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  const std::uint64_t n = layout.full_dimension();
  // The saturating product keeps an overflowing n * n from wrapping round to a small number that
  // happens to match the length.
  if (density.size() != saturating_mul(n, n)) {
    throw TalvoError::dimension_mismatch("density shape does not match the product of local dimensions");
  }
  const double t = require_density_trace(density, n);
  const std::uint64_t r = layout.retained_dimension();
  const std::uint64_t e = layout.environment_dimension();
  checked_dense_count(r, r);

  // Full indices grouped by environment index, ascending within a group.
  std::vector<std::uint64_t> retained(n), environment(n), start(e + 1, 0), order(n);
  // First half of a counting sort by environment index. Counts go one slot up, so that the running
  // sum below turns them into group starts: environment indices 0, 1, 0, 1 give 0, 2, 2, then 0,
  // 2, 4, and the order 0, 2, 1, 3.
  detail::SplitIndex(layout).for_each([&](std::uint64_t f, std::uint64_t a, std::uint64_t b) {
    retained[f] = a;
    environment[f] = b;
    ++start[b + 1];
  });
  for (std::uint64_t b = 0; b < e; ++b) start[b + 1] += start[b];
  {
    // The write positions advance in a copy, since the summation below still needs the group
    // starts.
    std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
    for (std::uint64_t f = 0; f < n; ++f) order[next[environment[f]]++] = f;
  }

  std::vector<Complex> rho(r * r);
  // Only entries whose row and column share an environment index contribute, so each row visits
  // just its own group: n * r additions in place of n * n.
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t b = environment[j];
    Complex* out = rho.data() + retained[j] * r;
    const Complex* row = density.data() + j * n;
    for (std::uint64_t p = start[b]; p < start[b + 1]; ++p) {
      const std::uint64_t k = order[p];
      out[retained[k]] += row[k] / t;
    }
  }
  return rho;
}

std::vector<double> density_matrix_spectrum(std::vector<Complex> density, std::uint64_t n) {
  if (density.size() != saturating_mul(n, n)) {
    throw TalvoError::dimension_mismatch("density matrix shape does not match its dimension");
  }
  double mu = 0.0;
  Complex trace(0.0, 0.0);
  for (std::uint64_t o = 0; o < n; ++o) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const Complex x = density[o * n + i];
      if (!finite(x)) {
        throw TalvoError::invalid_options("density matrix entries must be finite");
      }
      mu = std::max(mu, std::hypot(x.real(), x.imag()));
      const Complex y = density[i * n + o];
      // The bound is relative to the largest modulus met so far but never below 1e-10, so small
      // matrices are held to an absolute tolerance.
      if (std::hypot(x.real() - y.real(), x.imag() + y.imag()) > std::max(mu, 1.0) * 1e-10) {
        throw TalvoError::invalid_options("density matrix must be Hermitian");
      }
      if (o == i) trace += x;
    }
  }
  if (n == 0) return {};
  std::vector<double> sigma = backend::singular_values(density, n, n);
  // Releases the matrix, which was taken by value, before the spectrum is sorted.
  density = {};
  return accepted_spectrum(std::move(sigma), trace, mu, n);
}

// Zeros are kept: retaining a site of dimension 4 against one of dimension 2 gives four values, at
// least two of them zero up to rounding.
std::vector<double> entanglement_spectrum_subsystem(std::span<const Complex> state,
                                                    std::span<const std::uint64_t> local_dimensions,
                                                    std::span<const std::uint64_t> retained_sites) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  return retained_spectrum(state, layout, nullptr);
}

std::vector<double> canonical_schmidt_spectrum_subsystem_with_exchange_phases(
    std::span<const Complex> state, std::span<const std::uint64_t> local_dimensions,
    std::span<const std::uint64_t> retained_sites, std::span<const NoncommutingGroup> groups) {
  const detail::SubsystemLayout layout(local_dimensions, retained_sites);
  std::vector<std::uint64_t> retained = layout.retained_sites();
  std::sort(retained.begin(), retained.end());
  const std::vector<std::uint64_t>& environment = layout.environment_sites();
  const std::uint64_t r = layout.retained_dimension();
  const std::uint64_t e = layout.environment_dimension();
  // Equal dimensions are settled by the lexicographically smaller site list, so a cut and its
  // complement decompose the same side. With four equal sites, retaining {2, 3} and retaining {0,
  // 1} both work on {0, 1}.
  const bool keep_retained =
      r < e || (r == e && !std::lexicographical_compare(environment.begin(), environment.end(),
                                                        retained.begin(), retained.end()));
  const detail::SubsystemLayout side(local_dimensions, keep_retained ? retained : environment);
  if (groups.empty()) return retained_spectrum(state, side, nullptr);
  // The phases follow the caller's cut (environment first, retained sites
  // last, as listed) whichever side is decomposed, so this spectrum is that
  // of the retained sites' reduced density matrix after the same phases.
  // Both layouts share the local dimensions and hence the half-table split
  // through which the phases are looked up.
  detail::ExchangePhases phases(layout, groups);
  // Tested here to give the phased case its own text; retained_spectrum would report the same
  // mismatch in other words.
  if (state.size() != layout.full_dimension()) {
    throw TalvoError::dimension_mismatch("state length does not match the noncommuting subsystem layout");
  }
  phases.prepare();
  return retained_spectrum(state, side, &phases);
}

// Takes every entry of the spectrum, zeros included, as the count for the rounding floor.
double entropy_from_spectrum(std::span<const double> spectrum, std::optional<double> order) {
  return entropy_from_spectrum(spectrum, order, spectrum.size());
}

double entropy_from_spectrum(std::span<const double> spectrum, std::optional<double> order,
                             std::size_t rounding_count) {
  if (!order) return von_neumann_entropy(spectrum, rounding_count);
  const double alpha = *order;
  // The negated comparisons also refuse a NaN order, which fails each test it enters. An order
  // such as 1 + 1e-13 is refused as well, and `one` then adds the advice.
  if (!(alpha > 0.0) || !finite(alpha) || !(std::abs(alpha - 1.0) > 1e-12)) {
    const bool one = std::abs(alpha - 1.0) <= 1e-12;
    throw TalvoError::invalid_options(
        std::string("Renyi order must be positive, finite, and different from one") +
        (one ? "; order 1 is the von Neumann entropy: leave `renyi_order` out for it" : ""));
  }
  // A spectrum without weight above the rounding floor has no entropy, as in
  // the von Neumann case.
  return renyi_entropy(spectrum, alpha, rounding_count).value_or(0.0);
}

}  // namespace talvo::measure
