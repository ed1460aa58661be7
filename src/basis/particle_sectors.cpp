/*
 * Counts and lists basis states of fixed particle number: bit patterns with a given number of
 * ones, or base-d digit strings with a given digit sum, for one sector or a union. List builders
 * count first, check that the result can be held, reserve, append sector by sector and sort a
 * union at the end. The 64-bit counts clamp at kSaturated, which then means "this many or more";
 * the 128-bit ones are exact or absent, and the refusal functions put such numbers into error
 * texts. A thread-local flag and slot let a caller postpone a refusal for lack of memory and
 * collect it later.
 */
#include "basis/particle_sectors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/bulk_allocator.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"

namespace talvo {

namespace {

// Pascal's triangle for n up to 128, row n starting at n * 129, with entries past 64 bits clamped
// by saturating_add. C(5, 2) sits at 5 * 129 + 2 = 647 and is made from C(4, 1) + C(4, 2) = 4 + 6
// = 10. Entries with k > n stay 0.
struct BinomialTable {
  std::array<std::uint64_t, 129 * 129> values{};
  BinomialTable() {
    for (std::size_t n = 0; n <= 128; ++n) {
      values[n * 129] = 1;
      // Row 0 skips this loop, so n - 1 never wraps.
      for (std::size_t k = 1; k <= n; ++k)
        values[n * 129 + k] =
            saturating_add(values[(n - 1) * 129 + k - 1], k <= n - 1 ? values[(n - 1) * 129 + k] : 0);
    }
  }
};

// Built on first use, which C++ makes thread-safe for a local static, so callers do not depend on
// the order of static initialisation.
const BinomialTable& table() {
  static const BinomialTable instance;
  return instance;
}

// The particle count is looked at only when restricted is set; an unrestricted caller may pass any
// value.
void check_fixed_weight(std::uint64_t sites, bool restricted, std::uint64_t count) {
  if (sites > 128)
    throw TalvoError::unsupported_backend("the initial u128 state backend supports at most 128 orbitals");
  // 2^128 states: more than 64-bit indices (or 128-bit counts) reach.
  if (!restricted && sites == 128) ensure_state_space_indexable(2, sites);
  if (restricted && count > sites)
    throw TalvoError::invalid_sector("particle count exceeds site count: " + std::to_string(count) +
                                     (count == 1 ? " particle on " : " particles on ") +
                                     std::to_string(sites) + (sites == 1 ? " site" : " sites"));
}

void check_fixed_digit_sum(std::uint64_t sites, std::uint64_t d, bool restricted, std::uint64_t total) {
  if (sites == 0 || d == 0) throw TalvoError::invalid_sector("sites and local state count must be positive");
  std::uint64_t capacity;
  // If sites * (d - 1) overflows, the capacity is above every 64-bit total and there is nothing to
  // refuse.
  if (restricted && !__builtin_mul_overflow(sites, d - 1, &capacity) && total > capacity)
    throw TalvoError::invalid_sector("requested occupation exceeds the local spin capacity");
  if (sites >= (1ull << 32)) throw TalvoError::unsupported_backend("site count is too large");
  // For d >= 2 this leaves at most 127 sites, as 2^128 no longer fits. With d = 1 the power is 1,
  // so only the check above limits the sites.
  if (!checked_power(d, sites)) throw TalvoError::unsupported_backend("mixed-radix state encoding overflow");
}

// C(x, k) in 128 bits, absent exactly when it is 2^128 or more. Step i
// turns C(x - k + i - 1, i - 1) into C(x - k + i, i) by the factor
// (x - k + i) / i, cancelled by their common divisor g first: i / g then
// divides the binomial, so the step divides before it multiplies and never
// passes the binomial it makes. Those grow with i, so no step overflows
// before the last.
std::optional<unsigned __int128> binomial_128(unsigned __int128 x, std::uint64_t k) {
  if (k > x) return 0;
  // C(x, k) = C(x, x - k), so the smaller of the two gives the shorter loop.
  if (x - k < k) k = static_cast<std::uint64_t>(x - k);
  unsigned __int128 result = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const unsigned __int128 factor = x - k + i;
    // Reducing factor modulo i leaves the divisor unchanged and makes both arguments fit 64 bits.
    // For C(5, 2) the factors are 4 and 5: the result goes 1, 4, then 4 / 2 * 5 = 10.
    const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(factor % i), i);
    if (__builtin_mul_overflow(result / (i / g), factor / g, &result)) return std::nullopt;
  }
  return result;
}

// The patterns of `sites` digits below d that sum to t (sites <= 128), by
// inclusion-exclusion over the sites pushed past their cap:
//   sum_j (-1)^j C(sites, j) C(t - j d + sites - 1, sites - 1);
// absent when a term or a partial sum leaves 128 bits.
std::optional<unsigned __int128> digit_sum_patterns(std::uint64_t sites, std::uint64_t d, std::uint64_t t) {
  // Positive and negative terms are summed apart because the type is unsigned; the final
  // difference is a count and so not negative. Three digits below 3 with sum 3: j = 0 adds C(5, 2)
  // = 10, j = 1 takes 3 * C(2, 2) = 3, leaving 7, namely 111 and the six orders of 012.
  unsigned __int128 added = 0, taken = 0;
  for (std::uint64_t j = 0; j <= sites && static_cast<unsigned __int128>(j) * d <= t; ++j) {
    const auto ways = binomial_128(sites, j);
    const auto rest = binomial_128(
        static_cast<unsigned __int128>(t) - static_cast<unsigned __int128>(j) * d + sites - 1, sites - 1);
    unsigned __int128 term;
    if (!ways || !rest || __builtin_mul_overflow(*ways, *rest, &term)) return std::nullopt;
    unsigned __int128& side = j % 2 == 0 ? added : taken;
    if (__builtin_add_overflow(side, term, &side)) return std::nullopt;
  }
  return added - taken;
}

template <typename Count>
std::uint64_t union_count(const SectorList& sectors, Count count_one) {
  // A sector listed twice is counted twice, so the list must hold distinct values, as
  // canonical_particle_sectors returns them.
  std::uint64_t total = 0;
  for (auto n : sectors) total = saturating_add(total, count_one(n));
  return total;
}

// The sum of the counts of a union's sectors in 128 bits; absent when a
// count or the sum leaves them.
template <typename Count>
std::optional<unsigned __int128> union_count_128(const SectorList& sectors, Count count_one) {
  unsigned __int128 total = 0;
  for (const std::uint64_t n : sectors) {
    const std::optional<unsigned __int128> part = count_one(n);
    if (!part || __builtin_add_overflow(total, *part, &total)) return std::nullopt;
  }
  return total;
}

template <typename Container>
void sort_states(Container& states) {
  // Short lists take an insertion sort, longer ones std::sort; both end in ascending order.
  if (states.size() <= 20) {
    for (std::size_t i = 1; i < states.size(); ++i) {
      auto v = states[i];
      std::size_t j = i;
      while (j > 0 && states[j - 1] > v) {
        states[j] = states[j - 1];
        --j;
      }
      states[j] = v;
    }
  } else {
    std::sort(states.begin(), states.end());
  }
}

}  // namespace

// Square-and-multiply that answers absent once d^exponent reaches 2^128. Cutting the exponent to
// 32 bits changes no answer: 0 and 1 keep their value, and any larger d has overflowed long
// before.
std::optional<PackedState> checked_power(std::uint64_t d, std::uint64_t exponent) {
  exponent = std::min<std::uint64_t>(exponent, 0xFFFFFFFFull);
  PackedState result = 1;
  PackedState base = d;
  bool base_overflow = false;
  while (exponent != 0) {
    if (exponent & 1) {
      if (base_overflow) return std::nullopt;
      PackedState r;
      if (__builtin_mul_overflow(result, base, &r)) return std::nullopt;
      result = r;
    }
    exponent >>= 1;
    // Squares only while higher bits remain. For 2^127 the last base used is 2^64; squaring it
    // once more would overflow although the result fits. When bits do remain, a base overflow is
    // fatal at the next set bit.
    if (exponent != 0) {
      PackedState b;
      if (base_overflow || __builtin_mul_overflow(base, base, &b))
        base_overflow = true;
      else
        base = b;
    }
  }
  return result;
}

// Fills digits from the lowest place up, each to at most d - 1, which gives the smallest number
// with that digit sum. For d = 3 and total 5 the digits are 2, 2, 1 and the state is 2 + 6 + 9 =
// 17. A positive total needs d >= 2, since with d = 1 each digit is 0 and the total never shrinks.
PackedState smallest_sector_state(std::uint64_t d, bool restricted, std::uint64_t count,
                                  const std::optional<SectorList>& sectors) {
  std::uint64_t total = restricted ? count : 0;
  // A nonempty union takes precedence over restricted and count; its smallest total also has the
  // smallest state.
  if (sectors && !sectors->empty()) total = *std::min_element(sectors->begin(), sectors->end());
  PackedState state = 0;
  PackedState place = 1;
  for (; total > 0; place *= d) {
    const std::uint64_t digit = std::min(total, d - 1);
    state += static_cast<PackedState>(digit) * place;
    total -= digit;
  }
  return state;
}

std::vector<PackedState> digit_place_values(std::uint64_t d, std::uint64_t sites) {
  std::vector<PackedState> places;
  places.reserve(sites);
  PackedState place = 1;
  for (std::uint64_t i = 0; i < sites; ++i) {
    places.push_back(place);
    // No product is formed past the last place, where it would not be used and might wrap. For d =
    // 3 and 4 sites the places are 1, 3, 9, 27.
    if (i + 1 < sites) place *= d;
  }
  return places;
}

// Returns the sectors ascending and without repeats, {3, 1, 3} becoming {1, 3}. The union counts
// and lists below rely on this, since they handle each entry separately and would repeat the
// states of a duplicate.
SectorList canonical_particle_sectors(SectorList sectors, std::uint64_t maximum, std::string_view kind) {
  if (sectors.empty())
    throw TalvoError::invalid_sector(std::string(kind) + " particle-sector union must be nonempty");
  for (auto n : sectors)
    if (n > maximum)
      throw TalvoError::invalid_sector(std::string(kind) + " particle sector exceeds the local capacity");
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  return sectors;
}

// Points at the static table, so it stays valid until program exit; readers must step rows by 129.
const std::uint64_t* binomial_table() { return table().values.data(); }

std::uint64_t binomial_saturating(std::uint64_t n, std::uint64_t k) {
  if (k > n) return 0;
  if (n <= 128) return table().values[n * 129 + k];
  k = std::min(k, n - k);
  // Multiplicative formula in 128 bits; saturates once beyond 64 bits.
  unsigned __int128 result = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    // The division is exact, because the product is i * C(n - k + i, i). The result fits 64 bits
    // before each step, so the product fits 128. Results do not shrink as i grows, which makes the
    // early return below valid.
    result = result * (n - k + i) / i;
    if (result > kSaturated) return kSaturated;
  }
  return static_cast<std::uint64_t>(result);
}

namespace {

// "more than the A bytes this process may still allocate", or "more than
// one process can address" for `bytes` past what a pointer reaches.
std::string beyond_room(unsigned __int128 bytes) {
  // The address limit comes first: past it, naming the available memory would not help, since no
  // amount of it would be enough.
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::ptrdiff_t>::max()))
    return "more than one process can address";
  return "more than the " + std::to_string(available_memory_bytes()) + " bytes this process may still allocate";
}

}  // namespace

namespace {

// Both are per thread, so a deferral on one thread neither hides nor collects a refusal raised on
// another.
thread_local bool deferring_state_counts = false;
thread_local std::optional<StateCountShortfall> deferred_state_count;

}  // namespace

// Saves the former flag so that guards can nest: the inner one's destructor puts back the outer
// one's state instead of switching deferral off.
DeferStateCountRefusals::DeferStateCountRefusals() noexcept : previous_(deferring_state_counts) {
  deferring_state_counts = true;
}

DeferStateCountRefusals::~DeferStateCountRefusals() { deferring_state_counts = previous_; }

std::optional<StateCountShortfall> take_deferred_state_count_refusal() noexcept {
  // Moving from an optional leaves it engaged, so the slot has to be reset by hand or the next
  // call would report a stale shortfall. The slot outlives the guard, so it can be taken after the
  // guard ends.
  std::optional<StateCountShortfall> out = std::move(deferred_state_count);
  deferred_state_count.reset();
  return out;
}

// Returns if the states fit, and otherwise throws, except that an exact, addressable count that
// only lacks memory is recorded while a DeferStateCountRefusals guard is active. The function then
// returns normally, so a caller using the guard has to take the recorded shortfall to learn of it.
void ensure_state_count_holdable(std::uint64_t count, std::uint64_t bytes_per_state, bool at_least) {
  if (holdable(count, bytes_per_state)) return;
  // A saturated count is only a lower limit, even if the caller did not say so.
  const bool bound = at_least || count == kSaturated;
  std::string text = "a basis of " + std::string(bound ? "at least " : "") + std::to_string(count) +
                     " states is too large to hold";
  // An exact count that the room alone refuses: its bytes, and the change
  // that makes them fit.
  if (!bound && addressable(count, bytes_per_state)) {
    const std::uint64_t bytes = count * bytes_per_state;
    const std::uint64_t available = available_memory_bytes();
    text += ": they take " + std::to_string(bytes) + " bytes, more than the " + std::to_string(available) +
            " bytes this process may still allocate";
    if (deferring_state_counts) {
      // The first shortfall is kept until it is taken; later ones do not replace it.
      if (!deferred_state_count) deferred_state_count = StateCountShortfall{std::move(text), bytes};
      return;
    }
    throw TalvoError::unsupported_backend(text + "; " + room_lacking_advice(bytes, available));
  }
  // Their bytes, where the count is exact, against the room.
  if (count != kSaturated) {
    // Two 64-bit factors always fit 128 bits, so the figure in the text cannot wrap.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * bytes_per_state;
    text += std::string(": ") + (bound ? "they take at least " : "they take ") + format_u128(bytes) + " bytes, " +
            beyond_room(bytes);
  }
  throw TalvoError::unsupported_backend(text);
}

// Always throws. If the byte count passes 128 bits, the largest 128-bit value stands in for it,
// which leads beyond_room to the wording about addressable memory.
void refuse_parent_table(unsigned __int128 sector, unsigned __int128 parent, std::uint64_t bytes_per_parent) {
  unsigned __int128 bytes = 0;
  const bool overflow = __builtin_mul_overflow(parent, static_cast<unsigned __int128>(bytes_per_parent), &bytes);
  throw TalvoError::unsupported_backend(
      "a momentum sector of " + format_u128(sector) +
      " states is too large to build: its build holds a table of the " + format_u128(parent) +
      " states of its particle sector, " + (overflow ? std::string("more than 2^128") : format_u128(bytes)) +
      " bytes, " + beyond_room(overflow ? ~static_cast<unsigned __int128>(0) : bytes) +
      "; a smaller particle sector makes it smaller");
}

std::optional<unsigned __int128> fixed_weight_sector_count_128(std::uint64_t sites, bool restricted,
                                                               std::uint64_t count,
                                                               const std::optional<SectorList>& sectors) {
  const auto one = [&](bool r, std::uint64_t n) -> std::optional<unsigned __int128> {
    // 2^128 does not fit the type, and shifting by 128 would be undefined, so from 128 sites on
    // the unrestricted count is absent.
    if (!r) return sites < 128 ? std::optional<unsigned __int128>(static_cast<unsigned __int128>(1) << sites)
                               : std::nullopt;
    return n > sites ? 0 : binomial_128(sites, std::min(n, sites - n));
  };
  // A union replaces restricted and count altogether. A sector above the site count adds 0 here,
  // while fixed_weight_sector_count throws for it.
  if (!sectors) return one(restricted, count);
  return union_count_128(*sectors, [&](std::uint64_t n) { return one(true, n); });
}

std::optional<unsigned __int128> fixed_digit_sum_sector_count_128(std::uint64_t sites, std::uint64_t d,
                                                                  bool restricted, std::uint64_t total,
                                                                  const std::optional<SectorList>& sectors) {
  const auto one = [&](bool r, std::uint64_t t) -> std::optional<unsigned __int128> {
    if (!r) return checked_power(d, sites);
    const unsigned __int128 capacity = static_cast<unsigned __int128>(sites) * (d - 1);
    // An impossible total counts as 0 patterns; this also keeps capacity - t below from wrapping.
    if (t > capacity) return 0;
    const auto mirrored = static_cast<std::uint64_t>(std::min<unsigned __int128>(t, capacity - t));
    if (const auto exact = digit_sum_patterns(sites, d, mirrored)) return exact;
    // Terms past 128 bits that cancel: sliding-window sums over two rows,
    // for a small total.
    if (mirrored > (std::uint64_t{1} << 16)) return std::nullopt;
    // previous[v] is the number of patterns of the sites done so far with sum v. One more digit
    // from 0 to d - 1 makes the new count the sum of previous[v - d + 1] to previous[v], which
    // window carries along. For two sites, d = 3 and sum 1 the rows go 1 0, then 1 1, then 1 2.
    std::vector<unsigned __int128> previous(mirrored + 1, 0), current(mirrored + 1, 0);
    previous[0] = 1;
    for (std::uint64_t site = 0; site < sites; ++site) {
      unsigned __int128 window = 0;
      for (std::uint64_t v = 0; v <= mirrored; ++v) {
        // The digit leaving the window first: the sum then never passes the
        // count it makes, which is at most the sector's.
        if (v >= d) window -= previous[v - d];
        if (__builtin_add_overflow(window, previous[v], &window)) return std::nullopt;
        current[v] = window;
      }
      previous.swap(current);
    }
    return previous[mirrored];
  };
  // Tested before any count is made, as the counting code works with d - 1 and expects at most 128
  // sites.
  if (d < 2 || sites > 128) return std::nullopt;
  if (!sectors) return one(restricted, total);
  return union_count_128(*sectors, [&](std::uint64_t t) { return one(true, t); });
}

// Always throws, choosing the text by what is known: past 128 bits, an exact figure too large to
// index, or a count that could be indexed but not held.
void refuse_saturated_count(std::optional<unsigned __int128> exact) {
  if (!exact) refuse_unindexable(kBeyond128Bits);
  if (*exact > kSaturated) refuse_unindexable(format_u128(*exact));
  throw TalvoError::unsupported_backend("a basis of at least " + std::to_string(kSaturated) +
                                        " states is too large to hold");
}

void refuse_unindexable(const std::string& count) {
  throw TalvoError::unsupported_backend(
      "a basis of " + count +
      " states cannot be indexed: states are numbered by unsigned 64-bit integers, at most "
      "18446744073709551615 of them; a particle sector or symmetries make the space smaller");
}

void ensure_state_space_indexable(std::uint64_t d, std::uint64_t sites) {
  if (checked_pow(d, sites)) return;
  std::string count = std::to_string(d) + "^" + std::to_string(sites);
  // Gives the decimal value where it can. The branch after it catches powers equal to 2^128: for d
  // = 16 the exponent per site is 4, so 128 / 4 = 32 sites qualify. d = 1 has already returned
  // above, so that division is never by zero.
  if (const std::optional<PackedState> exact = checked_power(d, sites)) {
    count += " = " + format_u128(*exact);
  } else if (std::has_single_bit(d) && 128 % std::countr_zero(d) == 0 &&
             sites == 128 / static_cast<std::uint64_t>(std::countr_zero(d))) {
    // 2^128, one past what 128 bits hold, in decimal as the product 2^64 2^64.
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << 64;
    count += " = " + format_product({half, half});
  }
  refuse_unindexable(count);
}

std::uint64_t fixed_weight_count(std::uint64_t sites, bool restricted, std::uint64_t count) {
  check_fixed_weight(sites, restricted, count);
  // Shifting a 64-bit value by 64 or more is undefined, and 2^64 would not fit anyway.
  if (!restricted) return sites >= 64 ? kSaturated : (1ull << sites);
  return binomial_saturating(sites, count);
}

std::uint64_t fixed_weight_sector_count(std::uint64_t sites, bool restricted, std::uint64_t count,
                                        const std::optional<SectorList>& sectors) {
  if (!sectors) return fixed_weight_count(sites, restricted, count);
  // Each listed sector goes through the full check, so one above the site count throws rather than
  // adding 0.
  return union_count(*sectors, [&](std::uint64_t n) { return fixed_weight_count(sites, true, n); });
}

// Tries the cheap answers first: unrestricted power, closed forms for one and two sites, a lower
// bound that may already saturate, then inclusion-exclusion, and the table only if all these fail.
// A result of kSaturated means that many or more.
std::uint64_t fixed_digit_sum_count(std::uint64_t sites, std::uint64_t d, bool restricted,
                                    std::uint64_t total) {
  check_fixed_digit_sum(sites, d, restricted, total);
  if (!restricted) {
    // The check above has already found that this power fits, so the optional holds a value.
    PackedState all = *checked_power(d, sites);
    return all > kSaturated ? kSaturated : static_cast<std::uint64_t>(all);
  }
  // With one local state the only pattern is all zeros. It is handled here because the limit of
  // 128 sites used below holds only for d >= 2.
  if (d == 1) return total == 0 ? 1 : 0;
  // Patterns mirror k -> d-1-k, so a total and its mirror hold as many;
  // the smaller one is counted. The encoding's check keeps sites <= 128.
  const unsigned __int128 capacity = static_cast<unsigned __int128>(sites) * (d - 1);
  const auto t = static_cast<std::uint64_t>(std::min<unsigned __int128>(total, capacity - total));
  if (sites == 1) return 1;
  // Mirrored totals lie at or below the middle, where two sites hold t + 1
  // patterns.
  if (sites == 2) return t <= d - 1 ? t + 1 : (d - 1) - (t - (d - 1)) + 1;
  // Below the middle the counts grow with the total, so the sector holds at
  // least the C(m + sites - 1, sites - 1) patterns of total m = min(t, d - 1),
  // where no site's cap binds; a bound past 64 bits settles the answer.
  const std::uint64_t m = std::min(t, d - 1);
  if (binomial_saturating(saturating_add(m, sites - 1), sites - 1) == kSaturated) return kSaturated;
  // Few sites or a small total: inclusion-exclusion over the sites whose
  // cap is exceeded, in 128 bits.
  if (const std::optional<unsigned __int128> exact = digit_sum_patterns(sites, d, t))
    return *exact >= kSaturated ? kSaturated : static_cast<std::uint64_t>(*exact);
  // Otherwise the total is small (the bound above keeps many sites to small
  // totals): sliding-window sums over two table rows, clamped at 2^64 so
  // that every count below it stays exact.
  if (saturating_mul(sites, t) > (1ull << 34)) return kSaturated;
  // Tests the two rows of t + 1 entries by the same rule as a state list, before they are
  // allocated.
  ensure_state_count_holdable(t + 1, 2 * sizeof(unsigned __int128));
  constexpr unsigned __int128 kClamp = static_cast<unsigned __int128>(1) << 64;
  std::vector<unsigned __int128> previous(t + 1, 0), current(t + 1, 0);
  previous[0] = 1;
  for (std::uint64_t site = 0; site < sites; ++site) {
    // At most d clamped entries: below 2^128.
    unsigned __int128 window = 0;
    for (std::uint64_t s = 0; s <= t; ++s) {
      window += previous[s];
      // The value leaving is the very one that was added, clamped or not, so the difference never
      // wraps. For three sites, d = 3 and sum 3 the rows are 1 1 1 0, then 1 2 3 2, and the last
      // window is 2 + 3 + 2 = 7.
      if (s >= d) window -= previous[s - d];
      current[s] = window > kClamp ? kClamp : window;
    }
    previous.swap(current);
  }
  return previous[t] >= kSaturated ? kSaturated : static_cast<std::uint64_t>(previous[t]);
}

std::uint64_t fixed_digit_sum_sector_count(std::uint64_t sites, std::uint64_t d, bool restricted,
                                           std::uint64_t total, const std::optional<SectorList>& sectors) {
  if (!sectors) return fixed_digit_sum_count(sites, d, restricted, total);
  return union_count(*sectors, [&](std::uint64_t n) { return fixed_digit_sum_count(sites, d, true, n); });
}

namespace {

// Appends the states of one restricted or unrestricted fixed-weight list.
template <typename Container>
void append_fixed_weight(std::uint64_t sites, bool restricted, std::uint64_t count, Container& out) {
  using T = typename Container::value_type;
  const std::uint64_t size = fixed_weight_count(sites, restricted, count);
  // Writes behind what is already there, so that the sectors of a union can be appended in turn.
  const std::size_t start = out.size();
  out.resize(start + size);
  T* states = out.data() + start;
  if (!restricted) {
    for (std::uint64_t i = 0; i < size; ++i) states[i] = i;
    return;
  }
  if (count == 0) {
    states[0] = 0;
    return;
  }
  // Taken apart because the code below shifts 1 by count: with count equal to 64 or 128 the shift
  // would be as wide as its type, which is undefined.
  if (count == sites) {
    states[0] = static_cast<T>(sites == 128 ? ~static_cast<PackedState>(0)
                                            : (static_cast<PackedState>(1) << sites) - 1);
    return;
  }
  // Next larger value with the same number of set bits; the list holds
  // exactly binomial(sites, count) entries.
  if (sites <= 64) {
    std::uint64_t v = (1ull << count) - 1;
    for (std::uint64_t i = 0;; ++i) {
      states[i] = v;
      // Leaves before stepping past the last pattern, where the addition could carry out of 64
      // bits.
      if (i + 1 == size) break;
      // Adding the lowest set bit t moves the top of the lowest run of ones up by one; the rest of
      // that run is put back at the bottom. From 0110: t = 2, r = 1000, v ^ r = 1110, shifted
      // right by 2 and then by 1 gives 1, so the next value is 1001. The patterns come out
      // ascending and need no sort.
      std::uint64_t t = v & (~v + 1);
      std::uint64_t r = v + t;
      v = r | (((v ^ r) >> 2) >> __builtin_ctzll(t));
    }
  } else {
    // The same stepping in 128 bits for 65 sites and more. The array builder picks 64-bit entries
    // only up to 64 sites, so the cast to T drops no bits here.
    PackedState v = (static_cast<PackedState>(1) << count) - 1;
    for (std::uint64_t i = 0;; ++i) {
      states[i] = static_cast<T>(v);
      if (i + 1 == size) break;
      PackedState t = v & (~v + 1);
      PackedState r = v + t;
      v = r | (((v ^ r) >> 2) >> ctz128(t));
    }
  }
}

template <typename Container>
void fill_fixed_weight_sectors(std::uint64_t sites, bool restricted, std::uint64_t count,
                               const std::optional<SectorList>& sectors, Container& out) {
  const std::uint64_t size = fixed_weight_sector_count(sites, restricted, count, sectors);
  // Has to precede reserve, so that a size beyond memory gives the explained refusal and not a
  // failed allocation.
  ensure_state_count_holdable(size, sizeof(typename Container::value_type));
  out.reserve(size);
  if (!sectors) {
    append_fixed_weight(sites, restricted, count, out);
    return;
  }
  // Each sector arrives ascending, but sectors interleave: for 3 sites and {1, 2} the list reads
  // 1, 2, 4, 3, 5, 6 until it is sorted.
  for (auto n : *sectors) append_fixed_weight(sites, true, n, out);
  sort_states(out);
}

template <typename Container>
void append_digit_sum(std::uint64_t sites, std::uint64_t d, bool restricted, std::uint64_t total,
                      Container& out) {
  const std::uint64_t size = fixed_digit_sum_count(sites, d, restricted, total);
  if (!restricted) {
    // Every number below d^sites is a valid digit string, so the unrestricted list is simply the
    // numbers in order.
    for (std::uint64_t i = 0; i < size; ++i) out.push_back(i);
    return;
  }
  const std::size_t start = out.size();
  sector_detail::enumerate_digit_sum(sites, d, total, out);
  // Sorts only the part appended here and leaves earlier sectors alone; the union as a whole is
  // sorted by the caller.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

template <typename Container>
void fill_digit_sum_sectors(std::uint64_t sites, std::uint64_t d, bool restricted, std::uint64_t total,
                            const std::optional<SectorList>& sectors, Container& out) {
  const std::uint64_t size = fixed_digit_sum_sector_count(sites, d, restricted, total, sectors);
  ensure_state_count_holdable(size, sizeof(typename Container::value_type));
  out.reserve(size);
  if (!sectors) {
    append_digit_sum(sites, d, restricted, total, out);
    return;
  }
  // The sectors' ranges overlap as numbers, so the joined list needs one more sort.
  for (auto n : *sectors) append_digit_sum(sites, d, true, n, out);
  sort_states(out);
}

}  // namespace

// Lists full 128-bit states for any site count; the array functions further down choose a narrower
// entry where it suffices.
std::vector<PackedState> fixed_weight_states(std::uint64_t sites, bool restricted, std::uint64_t count) {
  std::vector<PackedState> out;
  fill_fixed_weight_sectors(sites, restricted, count, std::nullopt, out);
  return out;
}

std::vector<PackedState> fixed_weight_sector_states(std::uint64_t sites, bool restricted, std::uint64_t count,
                                                    const std::optional<SectorList>& sectors) {
  std::vector<PackedState> out;
  fill_fixed_weight_sectors(sites, restricted, count, sectors, out);
  return out;
}

std::vector<PackedState> fixed_digit_sum_states(std::uint64_t sites, std::uint64_t d, bool restricted,
                                                std::uint64_t total) {
  std::vector<PackedState> out;
  fill_digit_sum_sectors(sites, d, restricted, total, std::nullopt, out);
  return out;
}

std::vector<PackedState> fixed_digit_sum_sector_states(std::uint64_t sites, std::uint64_t d, bool restricted,
                                                       std::uint64_t total,
                                                       const std::optional<SectorList>& sectors) {
  std::vector<PackedState> out;
  fill_digit_sum_sectors(sites, d, restricted, total, sectors, out);
  return out;
}

std::uint64_t compact_state_bytes(std::uint64_t sites, std::uint64_t d) noexcept {
  const auto all = checked_power(d, sites);
  // The largest state is d^sites - 1, so a power of exactly 2^64 still fits 64-bit entries. For d
  // = 3, 40 sites take 8 bytes a state and 41 take 16; a power past 128 bits also gives 16.
  return all && *all <= (static_cast<PackedState>(1) << 64) ? sizeof(std::uint64_t) : sizeof(PackedState);
}

StateArray fixed_weight_sector_array(std::uint64_t sites, bool restricted, std::uint64_t count,
                                     const std::optional<SectorList>& sectors) {
  // The entry width is settled before filling, because the fill's memory check multiplies the
  // count by the size of the container's entry type.
  if (compact_state_bytes(sites, 2) == sizeof(std::uint64_t)) {
    BulkVector<std::uint64_t> out;
    fill_fixed_weight_sectors(sites, restricted, count, sectors, out);
    return StateArray(std::move(out));
  }
  BulkVector<PackedState> out;
  fill_fixed_weight_sectors(sites, restricted, count, sectors, out);
  return StateArray(std::move(out));
}

StateArray fixed_digit_sum_sector_array(std::uint64_t sites, std::uint64_t d, bool restricted,
                                        std::uint64_t total, const std::optional<SectorList>& sectors) {
  // Narrow entries halve the memory for the same states, so a sector may pass the size check here
  // that would be refused as a plain PackedState vector.
  if (compact_state_bytes(sites, d) == sizeof(std::uint64_t)) {
    BulkVector<std::uint64_t> out;
    fill_digit_sum_sectors(sites, d, restricted, total, sectors, out);
    return StateArray(std::move(out));
  }
  BulkVector<PackedState> out;
  fill_digit_sum_sectors(sites, d, restricted, total, sectors, out);
  return StateArray(std::move(out));
}

}  // namespace talvo
