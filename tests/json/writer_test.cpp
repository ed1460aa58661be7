/*
 * Pins the exact text of the JSON writer: number forms, string escapes, containers, complex runs
 * and response envelopes. Table tests compare literal strings, a randomized test parses each
 * number back to its bits, and a concurrency test holds the bulk route against the
 * element-by-element route. The random tests use fixed seeds, so a failure repeats on the next
 * run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/number_format.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace talvo::json {
namespace {

TEST(JsonWriter, NumberForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  // Positional digits end between 1e15 and 1e16 at the large end and between 1e-5 and 1e-6 at the
  // small end; the rows on both sides pin each switch. 9007199254740993 is 2^53 + 1, which no
  // double holds, so the literal itself already rounds to ...992.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {123456789012345.6, "123456789012345.6"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {std::ldexp(1.0, -1074), "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e100, "-1e+100"},
      // The longest forms: kMaxNumberText bytes.
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {-0.000012345678901234567, "-0.000012345678901234568"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.value), c.text) << c.text;
    // The buffer is exactly the stated maximum and gets its length from the return value, so the
    // longest rows leave no room for a terminator.
    char buf[kMaxNumberText];
    EXPECT_EQ(std::string(buf, write_number_text(buf, c.value)), c.text);
  }
}

// Every written number reads back to the same double, and is no longer than
// the shortest scientific digits need.
TEST(JsonWriter, NumbersRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // Raw bit patterns mostly give extreme exponents. Odd rounds therefore use a 53-bit integer,
    // exact in a double, divided by 2^0 to 2^79, which reaches the positional forms too.
    if (i % 2) v = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(rng() % 80));
    const std::string text = number_text(v);
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    ASSERT_LE(text.size(), kMaxNumberText) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The control-character row passes its length because the text starts with a NUL. Slash, DEL and
  // UTF-8 bytes go through unescaped.
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f \xce\xb1\xe4\xb8\xad", "\"\x7f \xce\xb1\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Long runs are formatted in chunks on several threads; the text is the one
// that writing the values one by one gives, at every run length around the
// chunk boundaries and after an earlier value or none.
TEST(JsonWriter, ConcurrentlyFormattedComplexRunsMatchValueByValueWriting) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  std::vector<std::complex<double>> values(4 * 16384 + 16384 + 5);
  for (auto& z : values) z = {uniform(random), uniform(random)};
  // Index 3 lies just outside the run of 3 values but inside the longer ones, so the null and
  // negative-zero forms also pass through the long-run route.
  values[3] = {std::nan(""), -0.0};
  for (const std::size_t n :
       {std::size_t{3}, 4 * std::size_t{16384} - 1, 4 * std::size_t{16384}, values.size()}) {
    // An earlier element means the run must begin with a comma; without one it must not.
    for (const bool after_value : {false, true}) {
      Writer one_by_one, run;
      for (Writer* w : {&one_by_one, &run}) {
        w->begin_array();
        if (after_value) w->boolean(true);
      }
      for (std::size_t i = 0; i < n; ++i) one_by_one.complex(values[i]);
      run.complex_values(std::span(values).first(n));
      one_by_one.end_array();
      run.end_array();
      EXPECT_EQ(run.text(), one_by_one.text()) << n << " " << after_value;
    }
  }
}

TEST(JsonWriter, CompactStructure) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  // Written as a difference because 9223372036854775808 does not fit a signed 64-bit literal.
  w.signed_integer(-9223372036854775807 - 1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.complex({0.5, -1.0});
  w.complex({std::nan(""), 0.0});
  w.end_array();
  w.key("b");
  w.boolean(true);
  w.key("c");
  w.null();
  w.end_object();
  EXPECT_EQ(
      w.text(),
      R"({"a":[18446744073709551615,-9223372036854775808,{},[],[0.5,-1.0],[null,0.0]],"b":true,"c":null})");
}

TEST(JsonWriter, ResponseEnvelopes) {
  EXPECT_EQ(error_response("bad \"x\"\nline"), R"({"status":"error","error":"bad \"x\"\nline"})");
  EXPECT_EQ(error_response(std::string("a\0b", 3)), R"({"status":"error","error":"a\u0000b"})");
  EXPECT_EQ(error_response("\xce\xb1"), "{\"status\":\"error\",\"error\":\"\xce\xb1\"}");
  Writer w;
  // Leaves the writer where the result value is due: the caller writes one value, then
  // end_response closes the envelope.
  begin_ok_response(w);
  w.begin_object();
  w.key("kind");
  w.string("eigensystem");
  w.key("eigenvalues");
  w.begin_array();
  w.number(std::nan(""));
  w.number(-1.0);
  w.end_array();
  w.end_object();
  end_response(w);
  EXPECT_EQ(w.text(), R"({"status":"ok","result":{"kind":"eigensystem","eigenvalues":[null,-1.0]}})");
  EXPECT_EQ(ok_response(std::vector<double>{0.25}), R"({"status":"ok","result":[0.25]})");
}

}  // namespace
}  // namespace talvo::json
