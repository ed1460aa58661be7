/*
 * Reads JSON text through the cursor p_, which the parsing methods move forward as they accept
 * bytes. Problems are thrown as a Failure holding a message and a count of consumed bytes, and
 * position_suffix turns such a count into a line and column. Strings with escapes are decoded into
 * the shared buffer scratch_, and number literals go through a fast path with slower fallbacks. On
 * top of these, skip_value checks and passes over a whole value, while describe_value puts the
 * value at the cursor into words for a message.
 */
#include "json/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/number_format.hpp"
#include "core/quoted_text.hpp"
#include "core/utf8.hpp"
#include "json/decimal_parse.hpp"

namespace talvo::json {

std::string position_suffix(std::string_view text, std::size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// The offending byte counts as consumed, so the column points at it; at the end of input the count
// is the whole length.
void Parser::syntax_error(const char* text, const char* at) const {
  const std::size_t consumed =
      at < end_ ? static_cast<std::size_t>(at - begin_) + 1 : static_cast<std::size_t>(end_ - begin_);
  throw Failure{text, consumed};
}

// Once collected_ is set, the failure carries kNoPosition instead of the cursor's offset.
void Parser::error(std::string text) const {
  throw Failure{std::move(text), collected_ ? kNoPosition : offset()};
}

void Parser::control_error() const {
  syntax_error("control character (\\u0000-\\u001F) found while parsing a string", p_);
}

// Leaves p_ just past the fourth digit, which is why callers report a bad code unit at p_ - 1. The
// result is at most 0xFFFF.
std::uint32_t Parser::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) syntax_error("EOF while parsing a string", end_);
    const char c = *p_;
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      syntax_error("invalid escape", p_);
    }
    v = v * 16 + d;
    ++p_;
  }
  return v;
}

static void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Takes over a string whose bytes from start up to p_ need no decoding, and copies those first.
// The returned view points into scratch_, so the next string decoded here overwrites it; use or
// copy it before then.
std::string_view Parser::parse_escaped_string(const char* start) {
  scratch_.assign(start, p_);
  while (true) {
    if (p_ == end_) syntax_error("EOF while parsing a string", end_);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return scratch_;
    }
    if (c < 0x20) control_error();
    if (c != '\\') {
      // Copy the run of plain bytes in one go.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      // The checks above rule out a quote, a backslash and a control byte at p_, so the run holds
      // at least one byte and the loop moves on.
      scratch_.append(run, p_);
      continue;
    }
    ++p_;
    if (p_ == end_) syntax_error("EOF while parsing a string", end_);
    const char e = *p_++;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A trailing surrogate on its own names no character.
          syntax_error("invalid unicode code point", p_ - 1);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate names a character only with the trailing
          // one escaped right after it; anything else there leaves it alone,
          // refused at the first character that is not that escape.
          if (p_ == end_) syntax_error("EOF while parsing a string", end_);
          if (*p_ != '\\') syntax_error("lone leading surrogate in hex escape", p_);
          ++p_;
          if (p_ == end_) syntax_error("EOF while parsing a string", end_);
          if (*p_ != 'u') syntax_error("lone leading surrogate in hex escape", p_);
          ++p_;
          const std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) syntax_error("lone leading surrogate in hex escape", p_ - 1);
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        syntax_error("invalid escape", p_ - 1);
    }
  }
}

// Tries the fast scan first, and accepts it only if it ended exactly at the token's end; a nullptr
// result falls through to std::from_chars.
double Parser::to_double(const NumberToken& t) const {
  double v = 0.0;
  if (scan_decimal(t.begin, t.end, v) == t.end) return v;
  const auto r = std::from_chars(t.begin, t.end, v);
  if (r.ec == std::errc()) return v;
  // Out of range: overflow fails, underflow rounds to zero (or the nearest
  // subnormal), as strtod decides.
  const std::string copy(t.begin, t.end);
  // strtod needs a terminated string, hence the copy. 1e400 comes back infinite and is refused at
  // its last character, while 1e-400 becomes zero.
  v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) syntax_error("number out of range", t.end - 1);
  return v;
}

// Lets a number that is being skipped fail just as it would if it were converted. Without an
// exponent, fewer than 300 characters keep the magnitude below 1e300, inside a double's range, so
// the conversion can be left out.
void Parser::check_number_range(const NumberToken& t) const {
  // Only a literal with an exponent or very many digits can leave the range.
  if (t.integer && t.end - t.begin < 300) return;
  if (!t.integer) {
    bool has_exponent = false;
    for (const char* q = t.begin; q < t.end; ++q) {
      if (*q == 'e' || *q == 'E') {
        has_exponent = true;
        break;
      }
    }
    if (!has_exponent && t.end - t.begin < 300) return;
  }
  (void)to_double(t);
}

// The caller has already matched the first letter, so it is passed unchecked and n is the default
// case. A mismatch is reported at the first wrong letter.
void Parser::parse_literal() {
  const char* word;
  switch (*p_) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
      break;
  }
  ++p_;
  for (const char* w = word + 1; *w; ++w, ++p_) {
    if (p_ == end_) syntax_error("EOF while parsing a value", end_);
    if (*p_ != *w) syntax_error("expected ident", p_);
  }
}

// Walks nested values with a loop and the kinds stack instead of recursion. In [1,{}] the 1 leads
// back to the array, the empty object closes at once, and the array then closes and ends the walk.
// Strings, literals and numbers are still parsed in full, so malformed content fails here too.
void Parser::skip_value() {
  // kinds[i] is '[' or '{' for each open container of this value.
  char kinds[kMaxDepth + 1];
  int open = 0;
  while (true) {
    // Parse one value start.
    const char c = peek();
    bool closed_container = false;
    switch (c) {
      case '{':
        enter();
        ++p_;
        kinds[open++] = '{';
        if (next_member(true)) {
          parse_string();
          expect_colon();
          // The key and colon are read, so the outer loop now parses the member's value.
          continue;
        }
        closed_container = true;
        break;
      case '[':
        enter();
        ++p_;
        kinds[open++] = '[';
        if (next_element(true)) continue;
        closed_container = true;
        break;
      case '"':
        parse_string();
        break;
      case 't':
      case 'f':
      case 'n':
        parse_literal();
        break;
      case '\0':
        // A NUL from peek() can mean the end of input or a real zero byte; comparing p_ with end_
        // tells them apart.
        if (p_ == end_) syntax_error("EOF while parsing a value", end_);
        syntax_error("expected value", p_);
      default:
        if (c == '-' || is_digit(c)) {
          check_number_range(parse_number());
          break;
        }
        syntax_error("expected value", p_);
    }
    if (closed_container) {
      leave();
      --open;
    }
    // A value is complete: continue the innermost open container.
    while (true) {
      if (open == 0) return;
      if (kinds[open - 1] == '[') {
        // Another element follows, so this leaves only the inner loop and the outer one parses it.
        // When there is none, the container is closed below and its parent is continued in turn.
        if (next_element(false)) break;
      } else {
        if (next_member(false)) {
          parse_string();
          expect_colon();
          break;
        }
      }
      leave();
      --open;
    }
  }
}

std::string describe_float(double value) { return "floating point `" + number_text(value) + "`"; }

// Scalars are consumed whole, but for an array or object only the opening bracket is, without a
// call to enter().
std::string Parser::describe_value() {
  const char c = peek();
  switch (c) {
    case 'n':
      parse_literal();
      return "null";
    case 't':
      parse_literal();
      return "boolean `true`";
    case 'f':
      parse_literal();
      return "boolean `false`";
    case '"':
      return "string " + quoted_text(parse_string());
    case '[':
      ++p_;
      return "sequence";
    case '{':
      ++p_;
      return "map";
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    const NumberToken t = parse_number();
    std::uint64_t m = 0;
    if (t.integer && magnitude(t, m)) {
      if (!t.negative) return "integer `" + std::to_string(m) + "`";
      if (m == 0) return "integer `0`";
      // 2^63 is the largest magnitude a negative 64-bit integer can have; anything below
      // -9223372036854775808 is described as floating point.
      if (m <= (std::uint64_t{1} << 63)) return "integer `-" + std::to_string(m) + "`";
    }
    return describe_float(to_double(t));
  }
  if (p_ == end_) syntax_error("EOF while parsing a value", end_);
  syntax_error("expected value", p_);
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`; no names give an empty
// string.
std::string variant_list(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count >= 3) out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += count == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace talvo::json
