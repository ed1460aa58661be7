/*
 * Checks that utf8_error_description returns the exact description of the first fault in malformed
 * bytes, and no value for well-formed text, including the empty string.
 */
#include "error/utf8_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(Utf8Check, DescriptionsOfTheFirstFault) {
  // The byte count covers the part of a sequence that was still acceptable: in e1 80 41 the first
  // two bytes fit and the third does not, so it says 2. When the text ends inside an acceptable
  // sequence the fault is "incomplete" instead, without a count. The index is where the faulty
  // sequence starts, counted in bytes.
  const std::pair<std::string, const char*> cases[] = {
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abcde\xc3", "incomplete utf-8 byte sequence from index 5"},
      {"\xe1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xf0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"0123456789\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 10"},
      {"\xe2\x82\xac\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xe2\x82\xac abcdefghij \xc3(", "invalid utf-8 sequence of 1 bytes from index 15"},
  };
  for (const auto& [bytes, description] : cases) {
    const auto got = utf8_error_description(bytes);
    ASSERT_TRUE(got.has_value()) << description;
    EXPECT_EQ(*got, description);
  }
  // The last string is built with its length, 10, because the constructor from a plain literal
  // would stop at the embedded nul.
  for (const std::string& valid :
       {std::string(), std::string("plain ascii text, longer than eight bytes"),
        std::string("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"),
        std::string("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"), std::string("nul\0inside", 10)}) {
    EXPECT_FALSE(utf8_error_description(valid).has_value()) << valid;
  }
}

}  // namespace
}  // namespace talvo
