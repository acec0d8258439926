#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace launcher;

TEST(Text, AsciiCaseFoldingLeavesEveryOtherByteAlone) {
  EXPECT_EQ(text::ascii_lower("HTTPS://Example.COM/Path?Q=1"), "https://example.com/path?q=1");
  // Letters beyond ASCII and the bytes of their UTF-8 sequences stay as they are.
  EXPECT_EQ(text::ascii_lower("ÉCOLE Ä 崩溃 \xC3\x89"), "École Ä 崩溃 \xC3\x89");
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

TEST(Text, Utf8ErrorGivesTheValidPrefixAndTheLengthOfTheBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> valid;   // nothing: the text is well formed
    std::optional<std::size_t> length;  // nothing: it ends inside a sequence
  } cases[] = {
      {"plain 中文", std::nullopt, std::nullopt},
      {"ab\xFF" "cd", 2, 1},
      {"ab\xC3", 2, std::nullopt},                 // cut after the lead byte
      {"\xE4\xBD", 0, std::nullopt},               // cut inside a three-byte sequence
      {"\xE4\xBD" "A", 0, 2},                      // broken by an ASCII byte
      {"x\xF0\x9F\x98" "A", 1, 3},
      {"\xE0\x80\x80", 0, 1},                      // overlong
      {"\xED\xA0\x80", 0, 1},                      // a surrogate
      {"\xF4\x90\x80\x80", 0, 1},                  // above U+10FFFF
      {"\xC0\xAF", 0, 1},
  };
  for (const auto& c : cases) {
    auto e = text::utf8_error(c.bytes);
    if (!c.valid) {
      EXPECT_FALSE(e) << c.bytes;
      continue;
    }
    ASSERT_TRUE(e) << c.bytes;
    EXPECT_EQ(e->valid_up_to, *c.valid) << c.bytes;
    EXPECT_EQ(e->error_len, c.length) << c.bytes;
  }
}

TEST(Text, ABadByteIsFoundAfterLongRunsOfAscii) {
  // Runs of ASCII are passed over in steps: a bad byte or a sequence at any
  // place of a step, or in the short rest at the end, is still found.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string bytes(23, 'a');
    EXPECT_EQ(text::first_invalid_utf8(bytes), std::nullopt);
    bytes[at % bytes.size()] = '\xFF';
    EXPECT_EQ(text::first_invalid_utf8(bytes), at % bytes.size()) << at;
    std::string with_sequence(at, 'a');
    with_sequence += "\xC3\xA9";
    with_sequence += std::string(9, 'b') + "\xC3";
    EXPECT_EQ(text::first_invalid_utf8(with_sequence), at + 2 + 9) << at;
  }
}

TEST(Text, LossyDecodingReplacesEachBadSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
  EXPECT_EQ(text::lossy_utf8("a\xFF\xFE" "b"), "a" + r + r + "b");
  EXPECT_EQ(text::lossy_utf8("a\xE4\xBD" "b"), "a" + r + "b");
  EXPECT_EQ(text::lossy_utf8("host\xE4\xBD"), "host" + r);
  EXPECT_EQ(text::lossy_utf8("\xF0\x9F\x98\x80\xFF"), "\xF0\x9F\x98\x80" + r);
  EXPECT_TRUE(text::valid_utf8(text::lossy_utf8("\xC3\x28\xA0\xA1\xE2\x28\xA1")));
}

TEST(Text, EscapedControlsCannotStartALogLine) {
  EXPECT_EQ(text::escape_controls("abc***yz"), "abc***yz");
  EXPECT_EQ(text::escape_controls("a\nb\r\tc"), "a\\nb\\r\\tc");
  EXPECT_EQ(text::escape_controls(std::string("x\x1b[2J\x7f\0y", 8)), "x\\u{1b}[2J\\u{7f}\\0y");
  EXPECT_EQ(text::escape_controls("玩家\\n \""), "玩家\\\\n \\\"") << "a typed backslash cannot fake an escape";
}
