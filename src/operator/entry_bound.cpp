#include "operator/entry_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/checked_arithmetic.hpp"

namespace talvo {
namespace {

// The couplings on one set of sites, each as its factors in written order.
struct SiteGroup {
  std::vector<std::uint64_t> sites;
  std::vector<std::vector<TermFactor>> couplings;
};

// Local states of a group above which each coupling is bounded alone.
constexpr std::uint64_t kMaxLocalStates = 4096;

// Entries a local matrix's column `b` holds.
std::uint64_t column_count(const LocalLetterMatrix& m, std::uint64_t b) {
  std::uint64_t n = 0;
  for (std::uint64_t a = 0; a < m.dimension; ++a)
    if (m.entries[a * m.dimension + b] != Complex(0.0, 0.0)) ++n;
  return n;
}

std::uint64_t most_per_column(const LocalLetterMatrix& m) {
  std::uint64_t most = 0;
  for (std::uint64_t b = 0; b < m.dimension; ++b) most = std::max(most, column_count(m, b));
  return most;
}

// Calls visit(coupling, factors) with each coupling of the terms read on
// the lattice, in the terms' order; false, at once, when one cannot be read.
template <typename Visit>
bool for_each_read_coupling(const TermLattice& lattice, std::span<const OperatorSpec> terms, Visit&& visit) {
  std::vector<TermFactor> factors;
  for (const OperatorSpec& term : terms) {
    const LetterSequence& letters = term.symbols();
    const SpeciesSplits& splits = term.product().splits();
    for (const Coupling& coupling : term.couplings()) {
      factors.clear();
      if (!lattice.read(std::span<const char32_t>(letters.data(), letters.size()),
                        std::span<const std::uint64_t>(splits.data(), splits.size()), coupling.sites,
                        factors))
        return false;
      visit(coupling, factors);
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> column_entry_bound(const TermLattice& lattice,
                                                std::span<const OperatorSpec> terms) {
  std::map<std::vector<std::uint64_t>, SiteGroup> groups;
  const bool read =
      for_each_read_coupling(lattice, terms, [&](const Coupling&, const std::vector<TermFactor>& factors) {
        std::vector<std::uint64_t> sites;
        for (const TermFactor& f : factors) sites.push_back(f.site);
        std::sort(sites.begin(), sites.end());
        sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
        SiteGroup& group = groups[sites];
        group.sites = std::move(sites);
        group.couplings.push_back(factors);
      });
  if (!read) return std::nullopt;
  bool diagonal = false;
  std::uint64_t off = 0;
  std::vector<std::uint64_t> radix;
  std::vector<std::uint64_t> branches, next, images;
  for (const auto& entry : groups) {
    const auto& group = entry.second;
    std::uint64_t states = 1;
    radix.clear();
    for (const std::uint64_t site : group.sites) {
      radix.push_back(lattice.dimensions[site]);
      states = saturating_mul(states, lattice.dimensions[site]);
    }
    if (states > kMaxLocalStates) {
      // Each coupling alone: the product of its factors' largest columns.
      for (const auto& coupling : group.couplings) {
        std::uint64_t n = 1;
        for (const TermFactor& f : coupling) n = saturating_mul(n, most_per_column(*f.matrix));
        off = saturating_add(off, n);
      }
      diagonal = true;
      continue;
    }
    auto position = [&](std::uint64_t site) {
      return static_cast<std::size_t>(std::lower_bound(group.sites.begin(), group.sites.end(), site) -
                                      group.sites.begin());
    };
    std::vector<std::uint64_t> place(group.sites.size(), 1);
    for (std::size_t k = 1; k < place.size(); ++k) place[k] = place[k - 1] * radix[k - 1];
    std::uint64_t most = 0;
    for (std::uint64_t column = 0; column < states; ++column) {
      images.clear();
      for (const auto& coupling : group.couplings) {
        branches.assign(1, column);
        // The rightmost letter acts first.
        for (std::size_t p = coupling.size(); p-- > 0 && !branches.empty();) {
          const LocalLetterMatrix& m = *coupling[p].matrix;
          const std::size_t k = position(coupling[p].site);
          next.clear();
          for (const std::uint64_t state : branches) {
            const std::uint64_t b = state / place[k] % radix[k];
            for (std::uint64_t a = 0; a < m.dimension; ++a)
              if (m.entries[a * m.dimension + b] != Complex(0.0, 0.0))
                next.push_back(state + (a - b) * place[k]);
          }
          std::sort(next.begin(), next.end());
          next.erase(std::unique(next.begin(), next.end()), next.end());
          branches.swap(next);
        }
        images.insert(images.end(), branches.begin(), branches.end());
      }
      std::sort(images.begin(), images.end());
      images.erase(std::unique(images.begin(), images.end()), images.end());
      std::uint64_t count = images.size();
      if (std::binary_search(images.begin(), images.end(), column)) {
        diagonal = true;
        --count;
      }
      most = std::max(most, count);
    }
    off = saturating_add(off, most);
  }
  return saturating_add(off, diagonal ? 1 : 0);
}

namespace {

// The sum over couplings of |coefficient| times the product of `factor`
// over their factors; infinite when a coupling cannot be read.
template <typename Factor>
double coupling_sum(const TermLattice& lattice, std::span<const OperatorSpec> terms, Factor&& factor) {
  double sum = 0.0;
  const bool read = for_each_read_coupling(
      lattice, terms, [&](const Coupling& coupling, const std::vector<TermFactor>& factors) {
        double product = std::abs(coupling.coefficient);
        for (const TermFactor& f : factors) product *= factor(*f.matrix);
        sum += product;
      });
  return read ? sum : std::numeric_limits<double>::infinity();
}

// A local matrix's largest column sum (its 1-norm), or row sum.
double largest_line_sum(const LocalLetterMatrix& m, bool rows) {
  double most = 0.0;
  for (std::uint64_t b = 0; b < m.dimension; ++b) {
    double line = 0.0;
    for (std::uint64_t a = 0; a < m.dimension; ++a)
      line += std::abs(rows ? m.entries[b * m.dimension + a] : m.entries[a * m.dimension + b]);
    most = std::max(most, line);
  }
  return most;
}

}  // namespace

double entry_modulus_bound(const TermLattice& lattice, std::span<const OperatorSpec> terms) {
  return coupling_sum(lattice, terms, [](const LocalLetterMatrix& m) { return largest_line_sum(m, false); });
}

double operator_norm_bound(const TermLattice& lattice, std::span<const OperatorSpec> terms) {
  // ||A||_2 <= sqrt(||A||_1 ||A||_inf) <= max(||A||_1, ||A||_inf), and the
  // norm of a product of factors on distinct sites is the product of theirs.
  return coupling_sum(lattice, terms, [](const LocalLetterMatrix& m) {
    return std::max(largest_line_sum(m, false), largest_line_sum(m, true));
  });
}

}  // namespace talvo
