/*
 * Pins down what the JSON reader accepts as syntax and how it words and places its failures. Most
 * checks go through syntax_error, which runs check_syntax and turns a thrown TalvoError into its
 * text, with "" standing for accepted input, so a table row is just a text and a string. The
 * nesting and escape tests also read records from test_records.hpp, to show that the depth limit
 * holds below skipped keys and typed fields and that escapes are decoded in values and keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "test_records.hpp"

namespace talvo::json::testing {
namespace {

// A wrong kind is recorded by EXPECT_EQ, which does not stop the helper, so the caller still gets
// to compare the text. An exception of another type passes through and fails the test.
std::string syntax_error(std::string_view text) {
  try {
    check_syntax(text);
  } catch (const TalvoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidOptions);
    return e.text();
  }
  return "";
}

// Columns count bytes from 1 up to and including the byte where the reader
// stopped; at the end of the text, the bytes of the last line.
TEST(JsonSyntax, FailureTextsAndPositions) {
  // The text is a std::string because one row holds a NUL byte. That row gives its length, 5,
  // since a plain C string would end after the `a`.
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,\n // c\n2]", "expected value at line 2 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e309]", "number out of range at line 1 column 7"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1, 2: 3}", "key must be a string at line 1 column 10"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\\uD800\\uD800\"]", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(syntax_error(c.text), c.error) << c.text;
}

TEST(JsonSyntax, AcceptsStrictJson) {
  // The escape row holds a complete surrogate pair, whose halves fail when they stand alone. An
  // exponent too small for a double reads, while one too large is an error.
  const char* good[] = {
      "0",
      "-0",
      "1.5e-3",
      "-12E+4",
      "true",
      "false",
      "null",
      "\"\"",
      " [ ] ",
      "{}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"",
      "{\"a\":[1,{\"b\":null}]}\r\n\t",
      "1e-400",  // underflows to zero
  };
  for (const char* text : good) EXPECT_EQ(syntax_error(text), "") << text;
}

TEST(JsonSyntax, NestingLimit) {
  // Level 127 passes and level 128 fails at its opening bracket. In the array text that is byte
  // 128; each `{"a":` takes 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636.
  for (const int depth : {127, 128}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    const std::string object = [&] {
      std::string s;
      for (int i = 0; i < depth; ++i) s += "{\"a\":";
      s += "1";
      s += std::string(depth, '}');
      return s;
    }();
    if (depth == 127) {
      EXPECT_EQ(syntax_error(text), "");
      EXPECT_EQ(syntax_error(object), "");
    } else {
      EXPECT_EQ(syntax_error(text), "recursion limit exceeded at line 1 column 128");
      EXPECT_EQ(syntax_error(object), "recursion limit exceeded at line 1 column 636");
    }
  }
  // Deep input inside a skipped key, a collected value and a typed field.
  const std::string deep = std::string(200, '[');
  // The outer object already uses one level, so the 127th `[` is the one refused: 5 bytes before
  // it give 5 + 127 = 132, and the 27 bytes of the command text give 154.
  EXPECT_EQ(read_error<Needs>("{\"x\":" + deep), "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(read_error<Command>("{\"operation\":\"release\",\"h\":" + deep),
            "recursion limit exceeded at line 1 column 154");
  // Here 11 bytes open two levels, so the 126th further bracket fails: 11 + 126 = 137.
  EXPECT_EQ(read_error<Solve>("{\"groups\":[" + deep), "recursion limit exceeded at line 1 column 137");
}

TEST(JsonSyntax, DecodesEscapesInStrings) {
  struct Case {
    const char* json;
    std::string value;
  };
  const Case cases[] = {
      {R"({"name":"plain"})", "plain"},
      {R"({"name":"q\"b\\s\/n\nt\t"})", "q\"b\\s/n\nt\t"},
      {R"({"name":"\u00e9\u4e2d\ud83d\ude00"})", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {R"({"name":"\u0000"})", std::string(1, '\0')},
      {"{\"name\":\"\xce\xb1\"}", "\xce\xb1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_request<Needs>(c.json).name, c.value) << c.json;
  // Keys match after their escapes are resolved.
  EXPECT_EQ(read_request<Needs>(R"({"n\u0061me":"x"})").name, "x");
}

}  // namespace
}  // namespace talvo::json::testing
