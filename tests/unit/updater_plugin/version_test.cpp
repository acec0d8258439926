// Semantic versions and RFC 3339 dates as the self-update reads and writes them.
#include "updater_plugin/rfc3339.hpp"
#include "updater_plugin/semver.hpp"

#include <gtest/gtest.h>

using namespace updater_plugin;

namespace {
// A refused text is recorded as a failure and the test goes on with a default SemVer, so one bad
// row does not stop the rest. The message, with its call to error(), is evaluated only when the
// expectation fails.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}
}  // namespace

// Written text must equal what was read, byte for byte, with 18446744073709551615 (2^64 - 1) as
// the largest number; one more is among the refused texts below.
TEST(SemVer, ReadsStrictlyAndWritesBack) {
  for (const char* text : {"1.2.0", "0.0.0", "1.3.0-rc.10", "1.2.0+build.5", "1.0.0-alpha-1.x.7+001.sha-5114f85",
                           "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).text(), text);
  }
  EXPECT_EQ(v("1.2.3-beta.1+exp"), (SemVer{1, 2, 3, "beta.1", "exp"}));

  const char* refused[] = {"", "1", "1.2", "1.2.", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                           "1.2.3+", "1.2.3+a_b", "1.2.3 ", "v1.2.3", "1.2.3.4", "18446744073709551616.0.0", "1.2.3-é"};
  for (const char* text : refused) {
    auto parsed = parse_semver(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().text.empty());
    }
  }
  EXPECT_TRUE(parse_semver("1.2.3+01").has_value()) << "leading zeros are allowed in build metadata";
}

// The rows pin numeric identifiers to their value, so rc.9 comes before rc.10, also with 20 and 21
// digits, which no 64-bit integer holds. Build metadata counts too: none comes before some, and at
// equal value the identifier with leading zeros is the greater, so +1 comes before +01.
TEST(SemVer, OrderCountsPreReleasesAndBuildMetadata) {
  // Each row: a < b.
  const std::pair<const char*, const char*> less[] = {
      {"1.2.0", "1.3.0"},           {"1.9.0", "1.10.0"},         {"1.2.0-beta", "1.2.0"},
      {"1.3.0-rc.9", "1.3.0-rc.10"}, {"1.3.0-alpha", "1.3.0-rc.1"}, {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-a", "1.0.0-a.1"},      {"1.0.0-a.b", "1.0.0-b"},      {"1.2.0", "1.2.0+1"},
      {"1.2.0+1", "1.2.0+2"},        {"1.2.0+9", "1.2.0+10"},       {"1.2.0+1", "1.2.0+01"},
      {"1.2.0+2", "1.2.0+002x"},     {"1.2.0+a", "1.2.0+a.1"},      {"1.2.0+1", "1.2.0+a"},
      {"1.2.0-rc.1+zzz", "1.2.0"},   {"1.0.0-99999999999999999999", "1.0.0-999999999999999999999"},
  };
  // Both directions are checked, since an order that answered less for either would pass one of
  // them.
  for (const auto& [a, b] : less) {
    EXPECT_EQ(compare_semver(v(a), v(b)), std::strong_ordering::less) << a << " < " << b;
    EXPECT_EQ(compare_semver(v(b), v(a)), std::strong_ordering::greater) << b << " > " << a;
  }
  EXPECT_EQ(compare_semver(v("1.2.0+build"), v("1.2.0+build")), std::strong_ordering::equal);
}

TEST(Rfc3339, ReadsTheStrictForm) {
  // The last two fields are nanoseconds and the offset in seconds. A tenth fraction digit is
  // dropped, so .1234567891 gives 123456789, and -05:30 gives -19800.
  const std::pair<const char*, DateTime> good[] = {
      {"2024-05-06T07:08:09Z", {2024, 5, 6, 7, 8, 9, 0, 0}},
      {"2024-05-06 07:08:09z", {2024, 5, 6, 7, 8, 9, 0, 0}},
      {"2024-05-06T07:08:09.5+08:00", {2024, 5, 6, 7, 8, 9, 500000000, 8 * 3600}},
      {"2024-02-29T23:59:59.1234567891-05:30", {2024, 2, 29, 23, 59, 59, 123456789, -(5 * 3600 + 30 * 60)}},
  };
  for (const auto& [text, expected] : good) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  for (const char* text : {"2024-05-06T07:08:09", "2024-05-06", "2024-5-06T07:08:09Z", "2024-05-06T07:08:09+8:00",
                           "2024-05-06T07:08:09+24:00", "2024-05-06T07:08:09Zx", "2024-05-06T07:08:09.Z",
                           "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T07:60:00Z",
                           "2024-05-06T07:08:09+08:00:00"}) {
    auto parsed = parse_rfc3339(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().text.empty()) << text;
    }
  }
}

TEST(Rfc3339, WritesTheCanonicalForm) {
  // Trailing zeros of the fraction are left off: 123000 nanoseconds is .000123, and zero writes no
  // fraction. The year is padded to four digits.
  const std::pair<DateTime, const char*> cases[] = {
      {{2024, 5, 6, 7, 8, 9, 0, 0}, "2024-05-06T07:08:09Z"},
      {{2024, 5, 6, 7, 8, 9, 500000000, 8 * 3600}, "2024-05-06T07:08:09.5+08:00"},
      {{999, 1, 2, 3, 4, 5, 123000, -(9 * 3600 + 30 * 60)}, "0999-01-02T03:04:05.000123-09:30"},
  };
  for (const auto& [value, text] : cases) {
    auto written = format_rfc3339(value);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, text);
  }
  // Neither value fits the form: the year has four digits and the offset ends at minutes.
  EXPECT_FALSE(format_rfc3339({10000, 1, 1, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(format_rfc3339({2024, 1, 1, 0, 0, 0, 0, 30}).has_value()) << "an offset with seconds";
}
