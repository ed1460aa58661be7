#pragma once

// Strict JSON tokenizer over a request text.
//
// The parser never builds a tree: typed readers (record.hpp) pull values
// straight out of the text, and values that must be looked at twice (the
// bodies of tagged and untagged enumerations) are kept as validated spans of
// the same text and parsed again. Failures are thrown as `Failure`, which
// carries the reader error text and, where the failure has one, the number of
// bytes consumed when it happened (turned into " at line L column C" only
// when the error is reported).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/decimal_parse.hpp"

namespace talvo::json {

// Arrays and objects nest at most this deep.
inline constexpr int kMaxDepth = 127;

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// A reader failure. `end` is the count of bytes consumed when the failure
// was found, or kNoPosition for failures that carry no position.
struct Failure {
  std::string text;
  std::size_t end = kNoPosition;
  // What the caller can do about it, given after the position.
  std::string remedy = {};
};

// A validated number literal: its bytes and its form.
struct NumberToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool integer = false;   // no fraction and no exponent
  bool negative = false;  // starts with '-'
};

// " at line L column C" for `consumed` bytes of `text` read (columns count
// bytes from 1; nothing consumed on a line is column 0).
std::string position_suffix(std::string_view text, std::size_t consumed);

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  const char* pos() const { return p_; }
  void set_pos(const char* p) { p_ = p; }
  int depth() const { return depth_; }
  void set_depth(int depth) { depth_ = depth; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // In collected mode the parser re-reads a span validated before: failures
  // carry no position of their own, arrays too long for a record report
  // their length, and enumerations accept their collected forms.
  bool collected() const { return collected_; }
  void set_collected(bool collected) { collected_ = collected; }

  void skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
    }
  }
  // Skips whitespace and returns the next byte, or '\0' at the end.
  char peek() {
    skip_ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool at_end() const { return p_ >= end_; }
  void bump() { ++p_; }

  // A syntax failure found at byte `at` (or at the end of the text).
  [[noreturn]] void syntax_error(const char* text, const char* at) const;
  // A failure where the reader stands now (no position in collected mode).
  [[noreturn]] void error(std::string text) const;

  void enter() {
    if (++depth_ > kMaxDepth) syntax_error("recursion limit exceeded", p_);
  }
  void leave() { --depth_; }

  // Called after '[' (first = true) and after each element. Returns true
  // when an element follows, false after consuming the closing ']'.
  bool next_element(bool first) {
    skip_ws();
    if (p_ == end_) syntax_error("EOF while parsing a list", end_);
    if (*p_ == ']') {
      ++p_;
      return false;
    }
    if (first) return true;
    if (*p_ != ',') syntax_error("expected `,` or `]`", p_);
    ++p_;
    skip_ws();
    if (p_ == end_) syntax_error("EOF while parsing a value", end_);
    if (*p_ == ']') syntax_error("trailing comma", p_);
    return true;
  }

  // Called after '{' (first = true) and after each value. Returns true when
  // a key follows (the parser stands on its '"'), false after '}'.
  bool next_member(bool first) {
    skip_ws();
    if (p_ == end_) syntax_error("EOF while parsing an object", end_);
    if (*p_ == '}') {
      ++p_;
      return false;
    }
    if (!first) {
      if (*p_ != ',') syntax_error("expected `,` or `}`", p_);
      ++p_;
      skip_ws();
      if (p_ == end_) syntax_error("EOF while parsing a value", end_);
      if (*p_ == '}') syntax_error("trailing comma", p_);
    }
    if (*p_ != '"') syntax_error("key must be a string", p_);
    return true;
  }

  void expect_colon() {
    skip_ws();
    if (p_ == end_) syntax_error("EOF while parsing an object", end_);
    if (*p_ != ':') syntax_error("expected `:`", p_);
    ++p_;
  }

  // At '"': the string's content with escapes resolved. The view is valid
  // until the next call.
  std::string_view parse_string() {
    const char* start = ++p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {start, static_cast<std::size_t>(p_ - 1 - start)};
      }
      if (c == '\\') return parse_escaped_string(start);
      if (c < 0x20) control_error();
      ++p_;
    }
    syntax_error("EOF while parsing a string", end_);
  }

  // At '-' or a digit.
  NumberToken parse_number() {
    NumberToken t;
    t.begin = p_;
    if (*p_ == '-') {
      t.negative = true;
      ++p_;
    }
    if (p_ == end_) syntax_error("EOF while parsing a value", end_);
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) syntax_error("invalid number", p_);
    } else if (is_digit(*p_)) {
      p_ = skip_digits(p_, end_);
    } else {
      syntax_error("invalid number", p_);
    }
    t.integer = true;
    if (p_ < end_ && *p_ == '.') {
      t.integer = false;
      ++p_;
      digits_after_mark();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      t.integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      digits_after_mark();
    }
    t.end = p_;
    return t;
  }

  // The double nearest to a number token ("number out of range" when it
  // exceeds the double range).
  double to_double(const NumberToken& t) const;
  // At '-' or a digit: to_double(parse_number()), in one pass where it can.
  double parse_double() {
    double v;
    if (const char* after = scan_decimal(p_, end_, v)) {
      p_ = after;
      return v;
    }
    return to_double(parse_number());
  }
  // The magnitude of an integer token; false when it exceeds 64 bits.
  static bool magnitude(const NumberToken& t, std::uint64_t& out) {
    const char* q = t.begin + (t.negative ? 1 : 0);
    std::uint64_t v = 0;
    for (; q < t.end; ++q) {
      if (__builtin_mul_overflow(v, 10u, &v) ||
          __builtin_add_overflow(v, static_cast<std::uint64_t>(*q - '0'), &v))
        return false;
    }
    out = v;
    return true;
  }

  // At 't', 'f' or 'n': consumes the literal.
  void parse_literal();

  // Validates and skips one value (iterative; obeys the nesting limit).
  void skip_value();

  // Describes the value at the current position for an error text
  // ("integer `3`", "string \"x\"", "sequence", ...), consuming scalars and
  // the opening bracket of containers.
  std::string describe_value();
  [[noreturn]] void invalid_type(std::string_view expected) {
    std::string what = describe_value();
    error("invalid type: " + what + ", expected " + std::string(expected));
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  void digits_after_mark() {
    if (p_ == end_) syntax_error("EOF while parsing a value", end_);
    if (!is_digit(*p_)) syntax_error("invalid number", p_);
    p_ = skip_digits(p_, end_);
  }
  [[noreturn]] void control_error() const;
  std::string_view parse_escaped_string(const char* start);
  std::uint32_t hex4();
  void check_number_range(const NumberToken& t) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool collected_ = false;
  std::string scratch_;
};

// Description of a double as the error texts give it.
std::string describe_float(double value);
// The selector list of a bad-selector text: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string variant_list(const std::string_view* names, std::size_t count);

}  // namespace talvo::json
