#include "capi/command_plan.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "basis/particle_sectors.hpp"
#include "capi/command_plans.hpp"
#include "core/address_space.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "error/talvo_error.hpp"
#include "json/answer_allowance.hpp"

namespace talvo::capi {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned __int128 kUnknown = kUnknownBytes;
// Answer text beside the parts that count it: keys, handles, short fields.
constexpr std::uint64_t kAnswerFrameText = 4096;

// Bytes in 128 bits: exact for any product of two 64-bit counts; a count
// that saturated upstream (2^64 - 1) or a product past 128 bits is unknown.
unsigned __int128 product_bytes(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == kSaturated || b == kSaturated) return kUnknown;
  return static_cast<unsigned __int128>(a) * b;
}

unsigned __int128 product_bytes(unsigned __int128 a, std::uint64_t b) noexcept {
  unsigned __int128 out = 0;
  if (a == kUnknown || b == kSaturated || __builtin_mul_overflow(a, static_cast<unsigned __int128>(b), &out))
    return kUnknown;
  return out;
}

}  // namespace

CommandPlan& CommandPlan::hold(std::string what, std::uint64_t count, std::uint64_t element_size) {
  parts_.push_back({std::move(what), product_bytes(count, element_size)});
  return *this;
}

CommandPlan& CommandPlan::hold_bytes(std::string what, unsigned __int128 bytes) {
  parts_.push_back({std::move(what), bytes});
  return *this;
}

CommandPlan& CommandPlan::hold_matrix(std::string what, std::uint64_t rows, std::uint64_t columns,
                                      std::uint64_t element_size) {
  parts_.push_back({std::move(what), product_bytes(product_bytes(rows, columns), element_size)});
  return *this;
}

CommandPlan& CommandPlan::hold_text(std::string what, std::uint64_t count, std::uint64_t element_size) {
  hold(std::move(what), count, element_size);
  return admit_text(saturating_mul(count, element_size) / 2);
}

CommandPlan& CommandPlan::admit_text(std::uint64_t bytes) {
  text_ = saturating_add(text_, bytes);
  return *this;
}

CommandPlan& CommandPlan::include(const CommandPlan& other) {
  parts_.insert(parts_.end(), other.parts_.begin(), other.parts_.end());
  admit_text(other.text_);
  counts_.insert(counts_.end(), other.counts_.begin(), other.counts_.end());
  spare_ = spare_ || other.spare_;
  return advise(other.advice_);
}

CommandPlan& CommandPlan::leave_room_spare() {
  spare_ = true;
  return *this;
}

CommandPlan& CommandPlan::advise_count(std::uint64_t now, std::function<std::uint64_t(std::uint64_t)> bytes,
                                       std::function<std::string(std::uint64_t)> text, std::uint64_t least) {
  counts_.push_back({now, std::max<std::uint64_t>(least, 1), std::move(bytes), std::move(text)});
  return *this;
}

CommandPlan& CommandPlan::advise(std::string advice) {
  if (advice.empty()) return *this;
  if (!advice_.empty()) advice_ += "; ";
  advice_ += advice;
  return *this;
}

unsigned __int128 CommandPlan::exact_peak() const noexcept { return named_bytes_sum(parts_); }

std::uint64_t CommandPlan::peak_bytes() const noexcept {
  const unsigned __int128 peak = exact_peak();
  return peak >= kSaturated ? kSaturated : static_cast<std::uint64_t>(peak);
}

std::string CommandPlan::parts_text() const { return named_bytes_text(parts_); }

namespace {
thread_local std::uint64_t judged_peak = 0;
}  // namespace

std::uint64_t last_judged_peak() noexcept { return judged_peak; }

void CommandPlan::judge() const {
  const std::uint64_t peak = peak_bytes();
  judged_peak = peak;
  const std::uint64_t available =
      peak <= (std::uint64_t{1} << 20) && !spare_ ? peak : available_memory_bytes();
  if (peak <= available) {
    if (spare_) set_spare_room(available - peak);
    // The keys and short fields around the counted text.
    if (text_ > 0) json::admit_answer_text(saturating_add(text_, kAnswerFrameText));
    return;
  }
  std::string text = "the request would hold " + bytes_text(exact_peak()) + " bytes at once (" + parts_text();
  text += "), more than the " + std::to_string(available) + " bytes this process may still allocate";
  const std::string advice = refusal_advice(available);
  if (!advice.empty()) text += "; " + advice;
  throw TalvoError::unsupported_backend(std::move(text));
}

std::string CommandPlan::refusal_advice(std::uint64_t available) const {
  const std::uint64_t peak = peak_bytes();
  // The plan's bytes with the counts passed so far at their least, and
  // those counts named.
  std::uint64_t held = peak;
  std::string lowered;
  for (const Count& count : counts_) {
    if (count.now <= count.least) continue;
    // The parts that do not grow with this count, and the largest count
    // beside them that fits (the parts grow with the count).
    const std::uint64_t rest = held - std::min(held, count.bytes(count.now));
    // Fitted with a margin, so that the count answers when followed at
    // once in the same process.
    const std::uint64_t room = advised_room(available);
    const auto fits = [&](std::uint64_t c) { return saturating_add(rest, count.bytes(c)) <= room; };
    if (!fits(count.least)) {
      held = saturating_add(rest, count.bytes(count.least));
      lowered += count.text(count.least) + ", and ";
      continue;
    }
    std::uint64_t low = count.least;
    std::uint64_t high = count.now - 1;
    while (low < high) {
      const std::uint64_t middle = low + (high - low + 1) / 2;
      if (fits(middle)) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    const std::string named = lowered + count.text(low);
    return advice_.empty() ? named : named + "; " + advice_;
  }
  // Every refusal ends with a change: where the plan names none, the room
  // it lacks, with a margin for what the process maps between the calls.
  if (!advice_.empty()) return advice_;
  if (peak == kSaturated) return "no 64-bit address space holds that much; ask for less";
  return room_lacking_advice(peak, available);
}

void begin_plan() noexcept { take_deferred_state_count_refusal(); }

void refuse_kept_state_count(const CommandPlan& plan) {
  const std::optional<StateCountShortfall> shortfall = take_deferred_state_count_refusal();
  if (!shortfall) return;
  // Followed, the change fits the list and the whole plan.
  const std::uint64_t bytes = std::max(shortfall->bytes, plan.peak_bytes());
  throw TalvoError::unsupported_backend(shortfall->text + "; " +
                                        room_lacking_advice(bytes, available_memory_bytes()));
}

void judge_planned(const CommandPlan& plan) {
  if (plan.peak_bytes() > available_memory_bytes()) plan.judge();
  refuse_kept_state_count(plan);
  plan.judge();
}

// Releasing a handle holds nothing new.
CommandPlan plan_command(const command::ReleaseModel&) { return {}; }
CommandPlan plan_command(const command::ReleaseLanczos&) { return {}; }
CommandPlan plan_command(const command::ReleaseExpmAction&) { return {}; }
CommandPlan plan_command(const command::ReleaseBasisPlan&) { return {}; }
CommandPlan plan_command(const command::ReleaseUserBasis&) { return {}; }

}  // namespace talvo::capi
