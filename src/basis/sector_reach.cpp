/*
 * Decides whether a string of site letters keeps a particle-count sector. The constructor of
 * CountReach works out from which total counts the string can act without giving zero, and by how
 * much it changes the count; part_keeps_count_sector then tests the sector's counts against both.
 */
#include "basis/sector_reach.hpp"

#include <algorithm>

#include "core/checked_arithmetic.hpp"

namespace talvo {

CountReach::CountReach(std::span<const SiteLetter> letters, std::uint64_t levels, std::uint64_t site_count) {
  // Letters by site, each site's rightmost (first acting) first.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(letters.size());
  // The second entry numbers letters from the right, so sorting puts a site's rightmost letter
  // first. The lookup below turns that number back into a position.
  for (std::size_t p = letters.size(); p-- > 0;) order.push_back({letters[p].site, letters.size() - 1 - p});
  std::sort(order.begin(), order.end());
  const auto top = static_cast<std::int64_t>(levels) - 1;
  sums_.push_back({0, 0});
  std::vector<Range> site, next;
  std::vector<std::int64_t> holes;
  std::uint64_t named = 0;
  for (std::size_t k = 0; k < order.size();) {
    // The initial values v of this site on which its letters act: low <= v
    // <= high but for the holes z leaves, with `at` the value's shift.
    std::int64_t at = 0, low = 0, high = top;
    holes.clear();
    std::size_t end = k;
    for (; end < order.size() && order[end].first == order[k].first; ++end) {
      switch (letters[letters.size() - 1 - order[end].second].letter) {
        case '+':
          // Limits are put on the initial value, so the shift so far is taken off. For two levels
          // and "+-" on one site, '-' acts first and needs v >= 1, then '+' allows v <= 1: only v
          // = 1 is left, with shift 0.
          high = std::min(high, top - 1 - at);
          ++at;
          break;
        case '-':
          low = std::max(low, 1 - at);
          --at;
          break;
        case 'n':
          low = std::max(low, 1 - at);
          break;
        case 'z':
          // With an odd number of levels the middle value gives zero: for three levels that is
          // value 1.
          if (levels % 2 == 1) holes.push_back(top / 2 - at);
          break;
        default:
          break;
      }
    }
    k = end;
    ++named;
    change_ += at;
    std::sort(holes.begin(), holes.end());
    site.clear();
    for (std::int64_t h : holes) {
      if (h < low || h > high) continue;
      if (h > low) site.push_back({static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(h - 1)});
      low = h + 1;
    }
    if (low <= high) site.push_back({static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high)});
    if (site.empty()) {
      // One site with no allowed value makes the whole string zero, and with no ranges left
      // acts_from refuses every count.
      sums_.clear();
      return;
    }
    // The sums so far plus this site's values, merged where they meet.
    next.clear();
    for (const Range& a : sums_)
      for (const Range& b : site) next.push_back({a.low + b.low, a.high + b.high});
    std::sort(next.begin(), next.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
    sums_.clear();
    for (const Range& r : next) {
      // Merging ranges that touch keeps the list sorted with gaps between, which acts_from needs
      // to stop early.
      if (!sums_.empty() && r.low <= sums_.back().high + 1) {
        sums_.back().high = std::max(sums_.back().high, r.high);
      } else {
        sums_.push_back(r);
      }
    }
  }
  free_ = site_count > named ? saturating_mul(site_count - named, levels - 1) : 0;
}

bool CountReach::acts_from(std::uint64_t count) const noexcept {
  for (const Range& r : sums_) {
    // Later ranges start higher still, so none of them can hold the count. Unnamed sites can add
    // anything from 0 to free_, which widens each range upwards.
    if (count < r.low) return false;
    if (count - r.low <= saturating_add(r.high - r.low, free_)) return true;
  }
  return false;
}

bool part_keeps_count_sector(std::string_view text, std::span<const std::uint64_t> sites,
                             const CountSector& sector) {
  const std::optional<std::vector<std::uint64_t>>* sectors =
      sector.sectors != nullptr && sector.sectors->has_value() ? sector.sectors : nullptr;
  if (!sector.single && sectors == nullptr) return true;
  if (text.size() != sites.size() || sector.levels == 0) return false;
  // Only definite letters are read here; a sum of them (x, y) is judged by
  // its parts, each on its own.
  if (text.find_first_not_of("Inz+-") != std::string_view::npos) return false;
  std::vector<SiteLetter> letters(text.size());
  for (std::size_t p = 0; p < text.size(); ++p) letters[p] = {sites[p], text[p]};
  const CountReach reach(letters, sector.levels, sector.sites);
  if (reach.vanishes()) return true;
  const auto target = [&](std::uint64_t n) -> std::optional<std::uint64_t> {
    const std::int64_t moved = static_cast<std::int64_t>(n) + reach.change();
    if (moved < 0) return std::nullopt;
    return static_cast<std::uint64_t>(moved);
  };
  if (sectors != nullptr) {
    const std::vector<std::uint64_t>& counts = **sectors;
    for (std::uint64_t n : counts) {
      if (!reach.acts_from(n)) continue;
      const auto to = target(n);
      // The search needs the counts in ascending order. With four two-level sites and "+", the
      // counts {3, 4} pass: 3 moves to 4, and from 4 the letter cannot act.
      if (!to || !std::binary_search(counts.begin(), counts.end(), *to)) return false;
    }
    return true;
  }
  return reach.change() == 0 || !reach.acts_from(*sector.single);
}

}  // namespace talvo
