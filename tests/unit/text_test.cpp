/*
 * Checks the text helpers with tables of inputs and expected results: comparison and lower-casing
 * that change ASCII letters only, and two ways of making control characters visible in a log line.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace launcher;

TEST(Text, AsciiCaseFoldingLeavesEveryOtherByteAlone) {
  EXPECT_EQ(text::ascii_lower("HTTPS://Example.COM/Path?Q=1"), "https://example.com/path?q=1");
  // Letters beyond ASCII and the bytes of their UTF-8 sequences stay as they are.
  EXPECT_EQ(text::ascii_lower("ÉCOLE Ä 崩溃 \xC3\x89"), "École Ä 崩溃 \xC3\x89");
  // The length is given because a bare literal would end at the zero byte; folding has to go on
  // past it to the B.
  EXPECT_EQ(text::ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));

  const struct {
    const char* text;
    const char* prefix;
    bool starts;
  } cases[] = {
      {"HTTP://h.example", "http://", true},   {"HtTpS://h", "https://", true}, {"http:/", "http://", false},
      {"", "", true},                          {"-https://h", "https://", false}, {"\xC3\x89x", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::starts_with_nocase(c.text, c.prefix), c.starts) << c.text;
  EXPECT_TRUE(text::equals_nocase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::equals_nocase("Content-Length", "Content-Length "));
}

TEST(Text, ControlCharactersAreEscapedForLogLines) {
  const struct {
    std::string text;
    const char* escaped;
    const char* quoted;
  } cases[] = {
      {"restart:1\n[x][ERROR] forged", "restart:1\\n[x][ERROR] forged", "\"restart:1\\n[x][ERROR] forged\""},
      {"a\r\tb", "a\\r\\tb", "\"a\\r\\tb\""},
      {std::string("n\0l\x1b\x7f", 5), "n\\0l\\u{1b}\\u{7f}", "\"n\\0l\\u{1b}\\u{7f}\""},
      {"say \"hi\" C:\\x 游戏", "say \"hi\" C:\\x 游戏", "\"say \\\"hi\\\" C:\\\\x 游戏\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::escape_controls(c.text), c.escaped);
    EXPECT_EQ(text::debug_quote(c.text), c.quoted);
  }
}
