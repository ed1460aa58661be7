#include "capi/request_limits.hpp"

#include <algorithm>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/memory_limits.hpp"
#include "error/talvo_error.hpp"
#include "runtime/cpu_runtime.hpp"

namespace talvo::capi {
namespace {

template <class State>
std::size_t state_total(std::span<const UserStateSegment<State>> segments, std::optional<std::uint64_t> space) {
  std::uint64_t total = 0;
  for (const UserStateSegment<State>& s : segments) {
    const std::optional<std::uint64_t> sum = checked_add<std::uint64_t>(total, s.count);
    if (!sum) throw TalvoError::unsupported_backend("the user-basis state count overflows usize");
    total = *sum;
  }
  // The segments list distinct states of the space: more cannot be listed.
  if (total > space.value_or(UINT64_MAX)) {
    throw TalvoError::invalid_sector("user-basis state segments count " + std::to_string(total) +
                                     " states, more than the " + std::to_string(*space) +
                                     " states of the local product space; the segments list distinct states "
                                     "of that space");
  }
  if (!holdable(total, sizeof(State))) {
    throw TalvoError::unsupported_backend("the user-basis state count " + std::to_string(total) +
                                          " is too large to hold");
  }
  return total;
}

}  // namespace

std::size_t worker_threads(std::optional<std::size_t> threads, std::size_t vectors) {
  // A count of 0 is refused with the runtime's own text and the field. More
  // workers than the CPUs the process may use would only share them, each
  // with a stack of its own: a count asked for is capped there (results do
  // not depend on it).
  if (threads && *threads == 0) {
    throw TalvoError::invalid_options(
        "execution profiles require at least one rank and one thread per rank; the request gave `threads` 0: "
        "give `threads` 1 or more (a count above the usable CPUs or the vectors is capped there), or leave it "
        "out for one worker per usable CPU");
  }
  const std::uint64_t cpus = CpuRuntime::hardware_threads();
  const CpuRuntime runtime = CpuRuntime::make(threads ? std::min<std::uint64_t>(*threads, cpus) : cpus);
  return static_cast<std::size_t>(runtime.worker_count(std::max<std::size_t>(vectors, 1)));
}

std::size_t segment_state_total(std::span<const UserStateSegment32> segments,
                                std::optional<std::uint64_t> space) {
  return state_total(segments, space);
}

std::size_t segment_state_total(std::span<const UserStateSegment64> segments,
                                std::optional<std::uint64_t> space) {
  return state_total(segments, space);
}

}  // namespace talvo::capi
