// The base64 decoder of texts from outside.
#include "base/base64.hpp"
#include "support/encoding.hpp"

#include <gtest/gtest.h>

using launcher::decode_base64;

TEST(Base64, DecodesCanonicalTextAndNamesWhatIsWrong) {
  const std::pair<const char*, const char*> good[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
                                                      {"+/8=", "\xfb\xff"}};
  for (const auto& [text, bytes] : good) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
  // A symbol is named by its character code, with offsets from 0. "YR==" fails because R is 17
  // (010001) and its low four bits, which belong to no byte, are not zero; the Q (010000) of
  // "YQ==" passes. "YWJjZ" leaves one symbol over, and its six bits are too few for a byte.
  const std::pair<const char*, const char*> bad[] = {
      {"YWJ-", "Invalid symbol 45, offset 3."},
      {"YW Jj", "Invalid symbol 32, offset 2."},
      {"YQ==YQ==", "Invalid symbol 89, offset 4."},
      {"YWJjZ", "Invalid input length: 5"},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWJj====", "Invalid padding"},
  };
  for (const auto& [text, error] : bad) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().text, error) << text;
  }
}

TEST(Base64, ReadsWhatAnotherEncoderWritesAndNoLineBreaks) {
  std::string bytes;
  // Lengths 0 to 299 reach all three endings: no padding, one "=" and two.
  for (int i = 0; i < 300; ++i) {
    const std::string text = testing_support::base64_text(bytes);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
    // 97 is odd, so 256 steps in a row give each byte value once; the last text decoded holds 299
    // bytes and so contains them all.
    bytes.push_back(static_cast<char>((i * 97 + 13) & 0xff));
  }
  EXPECT_EQ(decode_base64("YWJj\nYWJj").error().text, "Invalid symbol 10, offset 4.");
  EXPECT_EQ(decode_base64("YQ==\r\n").error().text, "Invalid symbol 13, offset 4.");
}
