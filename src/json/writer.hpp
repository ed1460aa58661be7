#pragma once

// Compact JSON writer: one pass into one growing byte buffer, no tree.
//
//   Writer w;
//   w.begin_object();
//   w.key("dimension"); w.unsigned_integer(4);
//   w.key("eigenvalues"); w.begin_array(); w.number(-1.5); w.end_array();
//   w.end_object();
//   std::string text = w.take();
//
// Separators are inserted automatically; keys and values must alternate
// inside objects.

#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/number_format.hpp"

namespace talvo::json {

// The bytes an answer needs for one number of a long run: its text with the
// separator, held twice (in the writer and in the copy handed to the host).
inline constexpr std::size_t kAnsweredNumberBytes = 2 * (kMaxNumberText + 1);

// Appends `text` as a JSON string (with its quotes) to `out`.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  // The most bytes one complex value takes, with its separator.
  static constexpr std::size_t kMaxComplexText = 2 * kMaxNumberText + 4;
  // The same for a value whose imaginary part is +0 ("[x,0.0]" and its
  // separator), as the vectors of a solve in real arithmetic are written.
  static constexpr std::size_t kMaxRealComplexText = kMaxNumberText + 7;
  // The most bytes any value of `values` takes.
  static std::size_t max_complex_text(std::span<const std::complex<double>> values) noexcept {
    for (const std::complex<double>& z : values)
      if (z.imag() != 0.0 || std::signbit(z.imag())) return kMaxComplexText;
    return kMaxRealComplexText;
  }

  Writer() = default;

  void begin_object() {
    separate();
    out_ += '{';
    pending_ = false;
  }
  void end_object() {
    out_ += '}';
    pending_ = true;
  }
  void begin_array() {
    separate();
    out_ += '[';
    pending_ = false;
  }
  void end_array() {
    out_ += ']';
    pending_ = true;
  }
  void key(std::string_view name) {
    separate();
    append_string(out_, name);
    out_ += ':';
    pending_ = false;
  }
  void string(std::string_view text) {
    separate();
    append_string(out_, text);
    pending_ = true;
  }
  void number(double value) {
    char buf[kMaxNumberText + 1];
    char* p = buf;
    if (pending_) *p++ = ',';
    out_.append(buf, write_number_text(p, value));
    pending_ = true;
  }
  void complex(std::complex<double> value) {
    char buf[kMaxComplexText];
    char* p = buf;
    if (pending_) *p++ = ',';
    *p++ = '[';
    p = write_number_text(p, value.real());
    *p++ = ',';
    p = write_number_text(p, value.imag());
    *p++ = ']';
    out_.append(buf, p);
    pending_ = true;
  }
  // The values one after another, as `complex` writes them; long runs are
  // formatted in chunks on several threads (the text does not depend on
  // their number).
  void complex_values(std::span<const std::complex<double>> values);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    pending_ = true;
  }
  void null() {
    separate();
    out_ += "null";
    pending_ = true;
  }
  // Appends already formed JSON text as one value.
  void raw(std::string_view json) {
    separate();
    out_ += json;
    pending_ = true;
  }

  // Room for `bytes` in all, or `bytes` more (growth stays geometric);
  // pages not written are never touched. An answer whose text cannot be
  // held twice (here and in the copy handed to the host) is refused with
  // UnsupportedBackend "the answer of {} bytes is too large to hold: its
  // text is held twice while it is handed over, {} bytes, more than the {}
  // bytes this process may still allocate; ...".
  void reserve(std::size_t bytes);
  void reserve_more(std::size_t bytes);
  // Under an address-space limit, claims the answer text the command's
  // plan admitted whole, at once: grown by doubling instead, the text is
  // mapped up to three times over while it moves, which the limit counts
  // (without a limit the pages doubling leaves untouched cost nothing).
  void claim_admitted_text();
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (pending_) out_ += ',';
  }

  std::string out_;
  bool pending_ = false;
};

// Response envelopes. The success form is written around the result in the
// same buffer: begin_ok_response(w); <write the result value>; end_response(w).
void begin_ok_response(Writer& w);
void end_response(Writer& w);
// {"status":"error","error":"..."}. Every string is escaped, a NUL byte as
// \u0000, so no answer text holds a NUL.
std::string error_response(std::string_view message);
// The answer when writing a response failed: the error envelope with
// "response serialization failed: " and the writer's detail, escaped.
std::string serialization_failure_response(std::string_view detail);

}  // namespace talvo::json
