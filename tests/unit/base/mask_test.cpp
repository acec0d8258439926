/*
 * Checks the three masking functions against tables of inputs and expected outputs, with lengths
 * at and just below the point where a text is hidden whole.
 */
#include "base/mask.hpp"

#include <gtest/gtest.h>

using namespace launcher;

// Length counts characters, not bytes: seven Chinese characters take 21 bytes and still give only
// ***, while eight keep the first three and the last four.
TEST(Mask, PhoneNumbersAndAccounts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"13812345678", "138****5678"}, {"12345678", "123****5678"}, {"1234567", "***"},
      {"", "***"},                    {"一二三四五六七八", "一二三****五六七八"}, {"一二三四五六七", "***"},
  };
  for (auto c : cases) EXPECT_EQ(mask_sensitive(c.in), c.out) << c.in;
}

TEST(Mask, Names) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcde", "***"}, {"abcdef", "abc***ef"}, {"player01", "pla***01"}, {"张三", "***"},
      {"欧阳长名字六", "欧阳长***字六"}, {"", "***"},
  };
  for (auto c : cases) EXPECT_EQ(mask_name(c.in), c.out) << c.in;
}

TEST(Mask, IdentityCards) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"110101199003071234", "110101****1234"}, {"12345678901", "123456****8901"}, {"1234567890", "***"},
      {"", "***"},
  };
  for (auto c : cases) EXPECT_EQ(mask_id_card(c.in), c.out) << c.in;
}
