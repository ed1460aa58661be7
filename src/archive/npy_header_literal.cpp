/*
 * Parses the header text by recursive descent and picks the three NPY entries out of the result.
 * read_npy_header_dict drives it: LiteralReader moves one cursor, pos_, through the text and
 * builds a tree of Value nodes, whose entries are then matched by key, checked for kind and copied
 * out. The meaning of the entries is judged only after the whole text has parsed, so syntax
 * errors, which carry a byte offset, come first. Inside brackets line breaks are plain white
 * space, while stricter line rules apply around the outermost value.
 */
#include "archive/npy_header_literal.hpp"

#include <optional>

#include "error/talvo_error.hpp"

namespace talvo::archive {

namespace {

// Deeper nesting than this is refused before the reader's recursion could
// grow with the header's length.
constexpr int kMaxNesting = 32;

// Stands for every character outside ASCII in a decoded text: such a text
// never equals a key or a descriptor, which is all a text is compared with.
constexpr char kOutsideAscii = '\x80';

[[noreturn]] void refuse(const std::string& text) { throw TalvoError::archive_error(text); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) noexcept { return is_letter(c) || is_digit(c); }
bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 exceeds every base in use, so one comparison with the base rejects both non-digits and
  // digits too high for it.
  return 99;
}

// A value of the literal: the kinds a header can hold.
struct Value {
  // Tells which of the fields below carries the value; the others keep their defaults.
  enum class Kind { text, integer, boolean, tuple, dict };
  Kind kind = Kind::text;
  std::string text;
  std::uint64_t integer = 0;
  bool too_large = false;    // an integer beyond 64 bits
  bool signed_form = false;  // an integer written with + or -
  bool boolean = false;
  std::vector<Value> items;  // tuple items; dict keys and values alternating
};

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  Value read_whole() {
    skip_leading_lines();
    // '(' passes because the dict may stand in parentheses, which read_parenthesised strips. A
    // real tuple such as "()" also gets through and is caught by the kind test below.
    if (at_end() || (peek() != '{' && peek() != '(')) refuse("NPY header is not a dict");
    Value value = read_value(0);
    skip_trailing_lines();
    if (value.kind != Value::Kind::dict) refuse("NPY header is not a dict");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    refuse("invalid NPY header: " + std::string(what) + " at byte " + std::to_string(pos_));
  }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // The NUL returned past the end lets callers look ahead without bounds checks. A NUL inside the
  // text looks the same, so only at_end can tell the end.
  char peek(std::size_t ahead = 0) const noexcept {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void skip_comment() {
    // The line feed stays unread, because the callers' line handling has to see it.
    while (!at_end() && peek() != '\n') {
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20 && c != '\t') fail("control character in a comment");
      ++pos_;
    }
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Space between the tokens inside brackets, where line breaks, comments
  // and backslash line joins are white space too.
  void skip_space() {
    for (;;) {
      const char c = peek();
      if (at_end()) return;
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Before the value: spaces and tabs, then blank and comment lines; the
  // line holding the value may not be indented.
  void skip_leading_lines() {
    // Blanks are allowed only before the first line's value; after a line feed, the same
    // indentation fails below.
    skip_blanks();
    for (;;) {
      if (peek() == '#') skip_comment();
      if (at_end() || peek() != '\n') return;
      ++pos_;
      const std::size_t line = pos_;
      skip_blanks();
      if (peek() == '\n' || peek() == '#') continue;
      if (pos_ != line) fail("indented line");
      return;
    }
  }

  // After the value: blanks and a comment on its line, then only complete
  // blank or comment lines.
  void skip_trailing_lines() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    while (!at_end()) {
      if (peek() != '\n') fail("text after the dict");
      ++pos_;
      if (at_end()) return;
      skip_blanks();
      if (peek() == '#') skip_comment();
      // A comment may end the text on the value's own line, but a later line that has been begun
      // needs its line feed. The spaces and final line feed that npy_header writes pass, since
      // nothing follows them.
      if (at_end()) fail("unfinished line after the dict");
    }
  }

  Value read_value(int depth) {
    skip_space();
    if (at_end()) fail("missing value");
    const char c = peek();
    if (c == '{' || c == '(') {
      // The outermost bracket is read at depth 0, so 32 open brackets are accepted and the 33rd is
      // refused.
      if (depth >= kMaxNesting) fail("brackets nested too deeply");
      return c == '{' ? read_dict(depth + 1) : read_parenthesised(depth + 1);
    }
    if (is_quote(c)) return read_texts();
    if (is_letter(c)) {
      const std::size_t start = pos_;
      while (is_name_char(peek())) ++pos_;
      const std::string_view name = text_.substr(start, pos_ - start);
      // Letters directly before a quote are a text prefix, as in u'descr', so the cursor goes back
      // and read_text judges them.
      if (is_quote(peek())) {
        pos_ = start;
        return read_texts();
      }
      Value v;
      v.kind = Value::Kind::boolean;
      if (name == "True") {
        v.boolean = true;
      } else if (name != "False") {
        pos_ = start;
        fail("unknown name");
      }
      return v;
    }
    if (is_digit(c)) return read_integer();
    if (c == '+' || c == '-') {
      ++pos_;
      skip_space();
      if (!is_digit(peek())) fail("sign without a number");
      Value v = read_integer();
      // The sign itself is dropped and integer holds the magnitude, so users of the value must
      // test signed_form first, as shape_of does.
      v.signed_form = true;
      return v;
    }
    fail("unexpected character");
  }

  Value read_dict(int depth) {
    ++pos_;  // {
    Value dict;
    dict.kind = Value::Kind::dict;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return dict;
    }
    for (;;) {
      // Keys and values are added in pairs, so items has an even length, which
      // read_npy_header_dict relies on. Repeated keys are kept here and refused there.
      dict.items.push_back(read_value(depth));
      skip_space();
      if (peek() != ':') fail("expected ':'");
      ++pos_;
      dict.items.push_back(read_value(depth));
      skip_space();
      if (peek() == '}') break;
      if (peek() != ',') fail("expected ',' or '}'");
      ++pos_;
      skip_space();
      if (peek() == '}') break;
    }
    ++pos_;  // }
    return dict;
  }

  // A parenthesised value, or a tuple when a comma follows an item.
  Value read_parenthesised(int depth) {
    ++pos_;  // (
    Value tuple;
    tuple.kind = Value::Kind::tuple;
    skip_space();
    if (peek() == ')') {
      ++pos_;
      return tuple;
    }
    Value first = read_value(depth);
    skip_space();
    // Without a comma the brackets only group: "(5)" yields the integer itself, whereas "(5,)"
    // goes on to become a tuple.
    if (peek() == ')') {
      ++pos_;
      return first;
    }
    tuple.items.push_back(std::move(first));
    for (;;) {
      if (peek() != ',') fail("expected ',' or ')'");
      ++pos_;
      skip_space();
      if (peek() == ')') break;
      tuple.items.push_back(read_value(depth));
      skip_space();
      if (peek() == ')') break;
    }
    ++pos_;  // )
    return tuple;
  }

  Value read_integer() {
    Value v;
    v.kind = Value::Kind::integer;
    unsigned base = 10;
    bool zeros_only = false;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      const char p = peek(1);
      base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : 2;
      pos_ += 2;
      // One '_' may follow the base prefix, as in 0x_ff.
      if (peek() == '_') ++pos_;
    } else if (peek() == '0') {
      // A decimal that starts with 0 may hold zeros only: "00" reads as 0 and "007" fails.
      zeros_only = true;
    }
    std::size_t digits = 0;
    for (;;) {
      const int d = digit_value(peek());
      if (d >= static_cast<int>(base)) break;
      if (zeros_only && d != 0) fail("leading zero in a decimal number");
      ++pos_;
      ++digits;
      // Tests whether integer * base + d would pass UINT64_MAX without computing it. At
      // 1844674407370955161 in base 10, the digit 5 still fits and 6 sets too_large. From then on
      // integer has wrapped and means nothing, but reading continues so that a malformed number is
      // still reported.
      if (v.integer > (UINT64_MAX - static_cast<unsigned>(d)) / base) v.too_large = true;
      v.integer = v.integer * base + static_cast<unsigned>(d);
      if (peek() == '_') {
        ++pos_;
        // "1_000" passes, while "1_" and "1__0" fail.
        if (digit_value(peek()) >= static_cast<int>(base)) fail("malformed number");
      }
    }
    // Catches a prefix without digits ("0x"), a digit beyond the base ("0b12"), and fractions or
    // suffixes ("1.5", "8L").
    if (digits == 0 || is_name_char(peek()) || peek() == '.' || static_cast<unsigned char>(peek()) >= 0x80) {
      fail("malformed number");
    }
    return v;
  }

  // One or more adjacent text literals, joined.
  Value read_texts() {
    Value v;
    v.kind = Value::Kind::text;
    for (;;) {
      read_text(v.text);
      skip_space();
      // Looks past letters without moving pos_, so a word that is not a text prefix is left for
      // the caller to handle.
      std::size_t prefix = 0;
      while (is_letter(peek(prefix))) ++prefix;
      if (!is_quote(peek(prefix))) return v;
    }
  }

  void append_code_point(std::string& out, std::uint32_t code) {
    // An escape adds one char whatever its code point, while a non-ASCII character written
    // directly adds one marker per UTF-8 byte. The length of a decoded text is therefore no
    // character count.
    out += code < 0x80 ? static_cast<char>(code) : kOutsideAscii;
  }

  std::uint32_t read_hex_escape(int count) {
    std::uint32_t code = 0;
    for (int k = 0; k < count; ++k) {
      const int d = digit_value(peek());
      if (d >= 16) fail("truncated escape");
      code = code * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return code;
  }

  void read_escape(std::string& out) {
    ++pos_;  // backslash
    if (at_end()) fail("unterminated text");
    const char e = peek();
    ++pos_;
    switch (e) {
      case '\n':
        // A backslash before a line feed joins the lines and adds nothing to the text.
        return;
      case '\\':
      case '\'':
      case '"':
        out += e;
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        append_code_point(out, read_hex_escape(2));
        return;
      case 'u':
        append_code_point(out, read_hex_escape(4));
        return;
      case 'U': {
        const std::uint32_t code = read_hex_escape(8);
        // Only this form needs the test, since two or four hex digits stop at 0xFFFF.
        if (code > 0x10FFFF) fail("escape beyond Unicode");
        append_code_point(out, code);
        return;
      }
      case 'N':
        fail("named escape");
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      std::uint32_t code = static_cast<std::uint32_t>(e - '0');
      // Takes at most two more octal digits: \101 becomes 65, 'A'. The highest, \777, is 511 and
      // is stored as the marker.
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k, ++pos_) {
        code = code * 8 + static_cast<std::uint32_t>(peek() - '0');
      }
      append_code_point(out, code);
      return;
    }
    // Any other escape stands as written, backslash included.
    --pos_;
    // pos_ is back on the character after the backslash, so read_text's loop takes it as ordinary
    // text and applies its control character and ASCII checks.
    out += '\\';
  }

  void read_text(std::string& out) {
    // The prefixes of a Python text other than bytes and formatted texts.
    std::size_t length = 0;
    while (is_letter(peek(length))) ++length;
    const std::string_view prefix = text_.substr(pos_, length);
    if (!(prefix.empty() || prefix == "u" || prefix == "U" || prefix == "r" || prefix == "R")) {
      fail("unsupported text prefix");
    }
    const bool raw = prefix == "r" || prefix == "R";
    pos_ += length;
    const char quote = peek();
    // The third character must be a quote too, so the empty text '' opens as a single-quoted one
    // and ends at its second quote.
    const bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    for (;;) {
      if (at_end()) fail("unterminated text");
      const char c = peek();
      // Inside a triple-quoted text, one or two quotes followed by something else are content.
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return;
      }
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\n' && !triple) fail("line break in a text");
      if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) fail("control character in a text");
      if (c == '\\' && !raw) {
        read_escape(out);
        continue;
      }
      if (c == '\\' && raw) {
        // A raw text keeps the backslash and the character after it, which
        // does not end the text.
        out += c;
        ++pos_;
        if (at_end()) fail("unterminated text");
        const auto next = static_cast<unsigned char>(peek());
        if ((next < 0x20 && next != '\t' && next != '\n') || next == 0x7F)
          fail("control character in a text");
        out += next < 0x80 ? peek() : kOutsideAscii;
        ++pos_;
        continue;
      }
      out += byte < 0x80 ? c : kOutsideAscii;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::vector<std::uint64_t> shape_of(const Value& value) {
  if (value.kind != Value::Kind::tuple) refuse("invalid NPY shape");
  std::vector<std::uint64_t> shape;
  shape.reserve(value.items.size());
  for (const Value& item : value.items) {
    if (item.kind != Value::Kind::integer || item.signed_form) refuse("invalid NPY shape");
    // Must come before integer is used, because an oversized number has wrapped.
    if (item.too_large) refuse("number too large to fit in target type");
    shape.push_back(item.integer);
  }
  return shape;
}

}  // namespace

NpyHeaderDict read_npy_header_dict(std::string_view text) {
  // The three pointers below refer into this tree, so it has to live until the entries are copied
  // out.
  const Value dict = LiteralReader(text).read_whole();
  const Value* descr = nullptr;
  const Value* order = nullptr;
  const Value* shape = nullptr;
  for (std::size_t k = 0; k < dict.items.size(); k += 2) {
    const Value& key = dict.items[k];
    const Value** slot = nullptr;
    if (key.kind == Value::Kind::text) {
      if (key.text == "descr") slot = &descr;
      if (key.text == "fortran_order") slot = &order;
      if (key.text == "shape") slot = &shape;
    }
    // A null slot means an unknown key or one that is not a text; a filled slot means the key has
    // come before.
    if (slot == nullptr || *slot != nullptr) {
      refuse("NPY header keys must be 'descr', 'fortran_order' and 'shape', each once");
    }
    *slot = &dict.items[k + 1];
  }
  if (descr == nullptr) refuse("NPY descriptor is missing");
  if (order == nullptr) refuse("NPY fortran_order is missing");
  if (shape == nullptr) refuse("NPY shape is missing");
  if (descr->kind != Value::Kind::text) refuse("invalid NPY descriptor");
  if (order->kind != Value::Kind::boolean) refuse("NPY fortran_order must be True or False");
  NpyHeaderDict out;
  out.descriptor = descr->text;
  out.fortran_order = order->boolean;
  out.shape = shape_of(*shape);
  return out;
}

}  // namespace talvo::archive
