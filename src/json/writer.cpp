#include "json/writer.hpp"

#include <charconv>

namespace talvo::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* q = run; q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  out.append(run, end);
  out += '"';
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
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

void begin_ok_response(Writer& w) {
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("result");
}

void end_response(Writer& w) { w.end_object(); }

std::string error_response(std::string_view message) {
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
