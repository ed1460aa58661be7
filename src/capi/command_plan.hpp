#pragma once

// The plan of a command. Before a command builds anything it judges what its
// request and the registered handles already decide, in this order:
//   1. the faults the request holds (vector lengths against a model's
//      dimension, shapes against each other, sites, letters, particle
//      sectors, symmetry compatibility of terms, Hermiticity where the terms
//      alone decide it), thrown as they are found;
//   2. the peak memory of the whole command (its basis, its operator in the
//      requested format, Krylov vectors, dense work, the answer and its
//      text), summed from parts counted without building them, against the
//      memory this process may still allocate.
// Only then is the command carried out. Every operation of the dispatcher,
// the one-shot solve, the driven evolution and the user-basis registrations
// has a `plan_command` overload (command_plans.hpp); the dispatcher calls it
// and judges the plan before it calls the handler, so a new operation cannot
// skip the stage.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/named_bytes.hpp"

namespace talvo::capi {

class CommandPlan {
 public:
  // `count` elements of `element_size` bytes held at once at the command's
  // peak, under a short name ("the Krylov basis", "the dense matrix"). Sums
  // saturate; an overflowing product counts as more than any memory.
  CommandPlan& hold(std::string what, std::uint64_t count, std::uint64_t element_size);
  // `bytes` held at once, exact in 128 bits (all ones where unknown).
  CommandPlan& hold_bytes(std::string what, unsigned __int128 bytes);
  // rows x columns elements of `element_size` bytes.
  CommandPlan& hold_matrix(std::string what, std::uint64_t rows, std::uint64_t columns,
                           std::uint64_t element_size);
  // A part that is the answer's text, counted twice (the writer's text and
  // the copy handed to the host): held as `hold` holds it, and its one copy
  // admitted to the writer once the plan passes.
  CommandPlan& hold_text(std::string what, std::uint64_t count, std::uint64_t element_size);
  // Admits `bytes` more of answer text that no part names (short runs of
  // numbers beside a long one).
  CommandPlan& admit_text(std::uint64_t bytes);
  // Every part, the admitted text and the advice of another plan, appended
  // to this one's.
  CommandPlan& include(const CommandPlan& other);
  // What the caller can change so that the command fits; appended to the
  // refusal after "; ". Later advice follows earlier advice.
  CommandPlan& advise(std::string advice);
  // A count the caller chooses per call (output times, samples, vectors,
  // columns, a Krylov dimension), now `now` and at least `least`, and the
  // bytes of the plan's parts that grow with it, `bytes(count)`, the other
  // counts as they are. A refused plan names the largest count below `now`
  // with which it fits, as `text(count)`, before any other advice: the
  // counts are tried in the order given, each beside the earlier ones at
  // their least (named too, joined by ", and "), and the first that makes
  // the plan fit is named. Where none does, the advice given stands, or,
  // where there is none, the bytes the limit lacks (as for a plan that
  // names no count and no advice).
  CommandPlan& advise_count(std::uint64_t now, std::function<std::uint64_t(std::uint64_t)> bytes,
                            std::function<std::string(std::uint64_t)> text, std::uint64_t least = 1);

  // The call maps what it can do without (the dense library's workspace
  // for its small solves) only in the room this plan leaves spare once it
  // passes (core/address_space.hpp).
  CommandPlan& leave_room_spare();

  // The sum of every part, saturated at the largest 64-bit value.
  std::uint64_t peak_bytes() const noexcept;
  bool empty() const noexcept { return parts_.empty(); }
  // The parts held, largest first: "{part} of {bytes} bytes, ...".
  std::string parts_text() const;
  // The parts held, in the order they were added.
  std::span<const NamedBytes> parts() const noexcept { return parts_; }

  // Refuses the plan when its peak exceeds the memory the process may still
  // allocate: UnsupportedBackend "the request would hold {peak} bytes at
  // once ({part} of {bytes} bytes, ...), more than the {available} bytes
  // this process may still allocate; {advice}", {advice} always a change:
  // the plan's own, else "raise the address-space limit by at least {N}
  // bytes" ("free at least {N} bytes" without such a limit). The parts are
  // named largest first. Plans under 1 MiB always pass. A plan that passes
  // admits its answer's text (json/answer_allowance.hpp): the writer claims that room
  // whole before it writes, and does not judge it against the memory the
  // work has taken in the meantime.
  void judge() const;

 private:
  struct Count {
    std::uint64_t now;
    std::uint64_t least;
    std::function<std::uint64_t(std::uint64_t)> bytes;
    std::function<std::string(std::uint64_t)> text;
  };
  unsigned __int128 exact_peak() const noexcept;
  // The advice of a plan refused against `available` bytes.
  std::string refusal_advice(std::uint64_t available) const;
  std::vector<NamedBytes> parts_;
  std::vector<Count> counts_;
  bool spare_ = false;
  std::uint64_t text_ = 0;
  std::string advice_;
};

// The peak of the plan this thread judged last (0 before any): what a call
// that ran out of memory in spite of its plan may need again.
std::uint64_t last_judged_peak() noexcept;

}  // namespace talvo::capi
