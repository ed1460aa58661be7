#pragma once

// The answer text a command admitted before its work. A command that judged
// its answer against the memory left (with the rest of its plan, before
// anything was built) is carried out: once the work is done the writer does
// not judge a reservation within the admitted text against the memory left
// again, since the work itself has taken part of that memory in the meantime
// (memory freed but kept by the allocator, buffers of the libraries below).
// The allowance belongs to the calling thread and lasts until the next
// request resets it.

#include <cstddef>

namespace talvo::json {

// Admits an answer text of up to `bytes` bytes (the largest admitted counts).
void admit_answer_text(std::size_t bytes) noexcept;
// Forgets every admission: called as a request begins.
void reset_admitted_answer_text() noexcept;
// The text admitted so far (0: none).
std::size_t admitted_answer_text() noexcept;

}  // namespace talvo::json
