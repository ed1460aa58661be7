/*
 * Turns values into JSON text in a single string and refuses answers too large to hold. Room is
 * requested through reserve, which tests the size against memory limits, more leniently for text
 * the current thread has already admitted. Long runs of complex values are formatted by several
 * workers into separate buffers and joined in order, while shorter runs go straight into the
 * string. A pending flag, set after a value and cleared after an opening bracket or a key, decides
 * whether the next item needs a comma. The response functions wrap a result or an error message in
 * a status object.
 */
#include "json/writer.hpp"

#include "json/answer_allowance.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/memory_limits.hpp"
#include "core/number_format.hpp"
#include "core/parallel.hpp"
#include "error/talvo_error.hpp"

namespace talvo::json {
namespace {

// Values per formatting task of a long run, and the shortest run that is
// split into tasks.
constexpr std::size_t kComplexChunk = 16384;
// This comes to 65536 values, so a split run has at least four tasks and the first text exists
// when the parts are joined.
constexpr std::size_t kParallelComplexRun = 4 * kComplexChunk;

// Each value as ",[re,im]" at `out`; the end of the text.
char* format_complex_run(char* out, std::span<const std::complex<double>> values) noexcept {
  // The comma leads every value, even the first, so that chunks can be joined without knowing
  // their neighbours. The caller must provide kMaxComplexText bytes per value, as nothing is
  // checked here.
  for (const std::complex<double>& z : values) {
    *out++ = ',';
    *out++ = '[';
    out = write_number_text(out, z.real());
    *out++ = ',';
    out = write_number_text(out, z.imag());
    *out++ = ']';
  }
  return out;
}

}  // namespace

namespace {
// Held per thread, so an admission affects only writers that reserve on the same thread, and it
// stays in force until reset.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t admitted_text = 0;
}  // namespace

// Keeps the largest admission: 500 after 800 leaves 800.
void admit_answer_text(std::size_t bytes) noexcept { admitted_text = std::max(admitted_text, bytes); }
void reset_admitted_answer_text() noexcept { admitted_text = 0; }
std::size_t admitted_answer_text() noexcept { return admitted_text; }

void Writer::reserve(std::size_t bytes) {
  if (bytes <= out_.capacity()) return;
  // Text the command admitted before its work need only be addressable.
  if (!(bytes <= admitted_text ? addressable(bytes, 2) : holdable(bytes, 2))) {
    // Computed in 128 bits because doubling a size near SIZE_MAX would wrap and put a small number
    // in the message.
    const unsigned __int128 twice = static_cast<unsigned __int128>(bytes) * 2;
    throw TalvoError::unsupported_backend(
        "the answer of " + std::to_string(bytes) +
        " bytes is too large to hold: its text is held twice while it is handed over, " + format_u128(twice) +
        " bytes, " +
        (addressable(bytes, 2) ? "more than the " + std::to_string(available_memory_bytes()) +
                                     " bytes this process may still allocate; ask for less, or raise the memory "
                                     "limit by at least the difference"
                               : std::string("more than one process can address; ask for less")));
  }
  out_.reserve(bytes);
}

void Writer::claim_admitted_text() {
  // Asking for exactly the admitted size makes reserve apply the addressable test and not the
  // stricter holdable one.
  if (admitted_text > 0 && address_space_limited()) reserve(admitted_text);
}

void Writer::reserve_more(std::size_t bytes) {
  std::size_t total = 0;
  // Without pinning the sum, 10 bytes held plus SIZE_MAX - 4 more would wrap to 5, and reserve
  // would take that as room already present.
  if (__builtin_add_overflow(out_.size(), bytes, &total)) total = SIZE_MAX;
  reserve(total);
}

void Writer::complex_values(std::span<const std::complex<double>> values) {
  if (values.size() < kParallelComplexRun) {
    for (const std::complex<double>& z : values) complex(z);
    return;
  }
  // Task t formats values [t C, (t + 1) C) into its own buffer; worker w runs
  // tasks w, w + W, ...; the texts are joined in task order.
  const std::size_t tasks = (values.size() + kComplexChunk - 1) / kComplexChunk;
  const std::size_t workers = std::min<std::size_t>(tasks, parallel_workers(0));
  std::vector<std::unique_ptr<char[]>> texts(tasks);
  std::vector<std::size_t> lengths(tasks, 0);
  // Allocated before the workers start, since the work is noexcept and a failed allocation inside
  // it would end the process. Plain new leaves the characters uninitialised, so no time goes into
  // clearing them.
  for (auto& text : texts) text.reset(new char[kComplexChunk * kMaxComplexText]);
  const auto work = [&](std::size_t w) noexcept {
    for (std::size_t t = w; t < tasks; t += workers) {
      const auto chunk =
          values.subspan(t * kComplexChunk, std::min(kComplexChunk, values.size() - t * kComplexChunk));
      // Each task belongs to one worker and writes only its own buffer and length, so no lock is
      // needed.
      lengths[t] = static_cast<std::size_t>(format_complex_run(texts[t].get(), chunk) - texts[t].get());
    }
  };
  run_parts(workers, work);
  std::size_t total = 0;
  for (const std::size_t length : lengths) total += length;
  reserve_more(total);
  // The first value takes a separator only after an earlier value.
  const std::size_t skip = pending_ ? 0 : 1;
  out_.append(texts[0].get() + skip, lengths[0] - skip);
  for (std::size_t t = 1; t < tasks; ++t) out_.append(texts[t].get(), lengths[t]);
  pending_ = true;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* q = run; q < end; ++q) {
    // The unsigned cast keeps bytes from 0x80 up out of the control range, so UTF-8 sequences are
    // copied unchanged.
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes gathered so far in one append, then starts the next run after the
    // byte being escaped.
    out.append(run, q);
    run = q + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  // Writes what follows the last escape, or the whole text if nothing was escaped.
  out.append(run, end);
  out += '"';
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  pending_ = true;
}

void Writer::signed_integer(std::int64_t value) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  pending_ = true;
}

// Leaves the object open after the "result" key: the caller must write exactly one value and then
// call end_response.
void begin_ok_response(Writer& w) {
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("result");
}

void end_response(Writer& w) { w.end_object(); }

std::string error_response(std::string_view message) {
  // A fresh writer keeps the error apart from any partly written success response.
  Writer w;
  w.begin_object();
  w.key("status");
  w.string("error");
  w.key("error");
  w.string(message);
  w.end_object();
  return w.take();
}

std::string serialization_failure_response(std::string_view detail) {
  std::string message = "response serialization failed: ";
  message += detail;
  return error_response(message);
}

}  // namespace talvo::json
