/*
 * Validates a split of lattice sites into retained and environment parts and builds half-size
 * lookup tables for it. The layout comes first: it checks the request and picks the site where the
 * full index is cut in two. The index and phase classes then give each site a weight and let one
 * shared table builder sum digit times weight over each half. An index is therefore resolved by
 * combining one low and one high entry. The phase tables exist only after prepare, which reads the
 * layout again through a stored pointer, so the layout must still be alive then.
 */
#include "measure/subsystem_layout.hpp"

#include <algorithm>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "error/talvo_error.hpp"

namespace talvo::measure::detail {
namespace {

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  const auto product = checked_mul(a, b);
  if (!product) throw TalvoError::dimension_mismatch("Hilbert-space size overflow");
  return *product;
}

// phase^n by square-and-multiply; n = 0 gives exactly 1.
Complex power(Complex phase, std::uint64_t n) {
  Complex result(1.0, 0.0);
  Complex base = phase;
  while (n != 0) {
    if ((n & 1) != 0) result *= base;
    n >>= 1;
    if (n != 0) base *= base;
  }
  return result;
}

// A site a list of the request names beyond local_dimensions: the list
// counts sites of local_dimensions, from 0.
[[noreturn]] void refuse_listed_site(std::uint64_t site, std::uint64_t sites, const std::string& list) {
  throw TalvoError::site_out_of_range(
      site, sites,
      "site " + std::to_string(site) + " is outside a lattice with " + std::to_string(sites) + " sites; " + list +
          " names sites of local_dimensions, 0 to " + std::to_string(sites - 1) +
          ": give local_dimensions one entry a site of the parent, or name a site below " + std::to_string(sites));
}

}  // namespace

SubsystemLayout::SubsystemLayout(std::span<const std::uint64_t> local_dimensions,
                                 std::span<const std::uint64_t> retained_sites)
    : dimensions_(local_dimensions) {
  // Rejecting zeros here keeps every later product nonzero, so the divisions by prefix and by
  // low_size_ are defined.
  if (local_dimensions.empty() ||
      std::any_of(local_dimensions.begin(), local_dimensions.end(), [](std::uint64_t d) { return d == 0; })) {
    throw TalvoError::invalid_options("local dimensions must be a nonempty list of positive values");
  }
  const std::uint64_t sites = local_dimensions.size();
  std::vector<bool> retained(sites, false);
  for (const std::uint64_t site : retained_sites) {
    if (site >= sites) refuse_listed_site(site, sites, "retained_sites");
    if (retained[site]) throw TalvoError::invalid_options("retained subsystem sites must be unique");
    retained[site] = true;
  }
  // The listed order is kept because it sets the significance of the retained digits; the
  // environment is in ascending site order.
  retained_.assign(retained_sites.begin(), retained_sites.end());
  for (std::uint64_t site = 0; site < sites; ++site) {
    if (!retained[site]) environment_.push_back(site);
  }
  for (const std::uint64_t site : retained_) {
    retained_dimension_ = checked_product(retained_dimension_, local_dimensions[site]);
  }
  for (const std::uint64_t site : environment_) {
    environment_dimension_ = checked_product(environment_dimension_, local_dimensions[site]);
  }
  // Once this product fits in 64 bits, the unchecked products below and in the table builders fit
  // too, as each divides full_.
  full_ = checked_product(retained_dimension_, environment_dimension_);

  // The split that keeps both half tables smallest.
  std::uint64_t prefix = 1;
  // The starting cost is that of an empty low half. Four sites of dimension 2 cost 10, 8, 10 and
  // 17 for k = 1 to 4, so the cut falls at site 2 with low_size_ 4; on a tie the smaller k stays.
  std::uint64_t best = 1 + full_;
  for (std::size_t k = 1; k <= local_dimensions.size(); ++k) {
    prefix *= local_dimensions[k - 1];
    const std::uint64_t cost = prefix + full_ / prefix;
    if (cost < best) {
      best = cost;
      split_ = k;
      low_size_ = prefix;
    }
  }
}

// Each site appends one shifted copy of the table so far per nonzero digit. Dimensions 2, 3 with
// weights 3, 1 grow it from 0 to 0, 3 and then to 0, 3, 1, 4, 2, 5.
std::vector<std::uint64_t> digit_sum_table(std::span<const std::uint64_t> local_dimensions, std::size_t first,
                                           std::size_t last, std::span<const std::uint64_t> weights) {
  std::uint64_t size = 1;
  for (std::size_t k = first; k < last; ++k) size *= local_dimensions[k];
  std::vector<std::uint64_t> table;
  table.reserve(size);
  table.push_back(0);
  for (std::size_t k = first; k < last; ++k) {
    // The length is taken before appending, so each digit copies only the digit-0 part.
    const std::size_t block = table.size();
    for (std::uint64_t digit = 1; digit < local_dimensions[k]; ++digit) {
      const std::uint64_t offset = digit * weights[k];
      for (std::size_t j = 0; j < block; ++j) table.push_back(table[j] + offset);
    }
  }
  return table;
}

// A site has weight 0 in the part it does not belong to, so its digit adds nothing there. With
// dimensions 2, 3 and site 1 retained, F = 5 has digits 1 and 2, which gives a = 2 and b = 1.
SplitIndex::SplitIndex(const SubsystemLayout& layout) {
  const auto dims = layout.local_dimensions();
  std::vector<std::uint64_t> retained_weight(dims.size(), 0);
  std::vector<std::uint64_t> environment_weight(dims.size(), 0);
  std::uint64_t weight = 1;
  for (const std::uint64_t site : layout.retained_sites()) {
    retained_weight[site] = weight;
    weight *= dims[site];
  }
  weight = 1;
  for (const std::uint64_t site : layout.environment_sites()) {
    environment_weight[site] = weight;
    weight *= dims[site];
  }
  const std::size_t split = layout.split_site();
  low_retained_ = digit_sum_table(dims, 0, split, retained_weight);
  low_environment_ = digit_sum_table(dims, 0, split, environment_weight);
  high_retained_ = digit_sum_table(dims, split, dims.size(), retained_weight);
  high_environment_ = digit_sum_table(dims, split, dims.size(), environment_weight);
}

// Keeps the address of the layout, not a copy. The checks for all groups finish before any mask is
// built.
ExchangePhases::ExchangePhases(const SubsystemLayout& layout, std::span<const NoncommutingGroup> groups)
    : layout_(&layout) {
  const auto dims = layout.local_dimensions();
  const std::uint64_t sites = dims.size();
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> owner(sites, kNone);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint64_t site : groups[g].sites) {
      if (site >= sites) refuse_listed_site(site, sites, "noncommuting_groups[" + std::to_string(g) + "]");
      if (dims[site] != 2) {
        throw TalvoError::invalid_options("noncommuting site " + std::to_string(site) +
                                          " must have binary local dimension");
      }
      if (owner[site] == g) throw TalvoError::invalid_options("a noncommuting group cannot repeat a site");
      if (owner[site] != kNone) throw TalvoError::invalid_options("noncommuting groups must be disjoint");
      owner[site] = g;
    }
  }
  // Without groups bit_of_site_ stays empty, a case prepare tests for.
  if (groups.empty()) return;

  // Place of every retained site in the listed order, or kNone for the
  // environment. The canonical order of a group puts its environment sites
  // first, in the group's Jordan–Wigner order, then its retained sites as
  // listed: two of its sites change order exactly when the earlier one is
  // retained and the later one is either in the environment or listed
  // before it.
  std::vector<std::size_t> retained_place(sites, kNone);
  for (std::size_t k = 0; k < layout.retained_sites().size(); ++k) retained_place[layout.retained_sites()[k]] = k;

  // Distinct binary sites multiply the full dimension by two each, so at most
  // 63 of them fit in a 64-bit dimension and every grouped site gets a bit.
  bit_of_site_.assign(sites, 64);
  // Bits run on across groups, so the masks of different groups never overlap.
  unsigned bit = 0;
  groups_.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups_[g];
    group.phase = groups[g].phase;
    // The group's sites in their Jordan–Wigner order.
    std::vector<std::uint64_t> members(groups[g].sites.begin(), groups[g].sites.end());
    // Unless the group asks for its listed order, its sites are taken in ascending order.
    if (!groups[g].listed_order) std::sort(members.begin(), members.end());
    for (const std::uint64_t site : members) {
      bit_of_site_[site] = bit;
      group.mask |= std::uint64_t{1} << bit;
      ++bit;
    }
    group.members = members.size();
    for (const std::uint64_t site : groups[g].empty_at_one) {
      if (site >= sites || owner[site] != g) {
        throw TalvoError::internal_state("an orbital read as empty at digit 1 lies outside its group");
      }
      empty_at_one_ |= std::uint64_t{1} << bit_of_site_[site];
    }
    // With retained sites listed as 2, 0 and a group of sites 0, 1, 2, site 0 must pass both site
    // 1 (environment) and site 2 (listed before it), so its inverted_ mask is binary 110. With all
    // three occupied that makes two inversions, hence phase^2.
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::size_t earlier = retained_place[members[i]];
      if (earlier == kNone) continue;
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        const std::size_t later = retained_place[members[j]];
        if (later == kNone || later < earlier) {
          inverted_[bit_of_site_[members[i]]] |= std::uint64_t{1} << bit_of_site_[members[j]];
        }
      }
    }
  }
}

// With no groups this is true, matching a phase of exactly 1.
bool ExchangePhases::real() const {
  return std::all_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.phase.imag() == 0.0; });
}

void ExchangePhases::prepare() {
  for (Group& group : groups_) {
    // Each pair of members is inverted at most once, so 4 members need the powers 0 to 6. The
    // inner test keeps the unsigned subtraction from wrapping for an empty group.
    const std::uint64_t pairs = group.members * (group.members - (group.members > 0 ? 1 : 0)) / 2;
    group.powers.resize(pairs + 1);
    for (std::uint64_t n = 0; n <= pairs; ++n) group.powers[n] = power(group.phase, n);
  }
  const auto dims = layout_->local_dimensions();
  std::vector<std::uint64_t> weights(dims.size(), 0);
  for (std::size_t site = 0; site < dims.size(); ++site) {
    // Grouped sites are binary and own distinct bits, so the digit sums are bit masks and at can
    // join the halves with OR. Ungrouped sites keep weight 0, yet the tables still span every
    // index of their half.
    if (!bit_of_site_.empty() && bit_of_site_[site] < 64)
      weights[site] = std::uint64_t{1} << bit_of_site_[site];
  }
  const std::size_t split = layout_->split_site();
  low_occupied_ = digit_sum_table(dims, 0, split, weights);
  high_occupied_ = digit_sum_table(dims, split, dims.size(), weights);
}

}  // namespace talvo::measure::detail
