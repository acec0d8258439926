// The download's own arguments and the length a response announces.
#include "updater_plugin/download.hpp"

#include <gtest/gtest.h>

using namespace updater_plugin;

TEST(PackageDownload, AnnouncedLengthIsPlainDigitsOnly) {
  // The largest 64-bit value is read, and one more gives no length instead of wrapping round to 0.
  // A sign, a blank or a trailing letter spoils the whole value; the 12 of 12a is not used.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1234", 1234},          {"0", 0},          {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},     {"", std::nullopt},
      {"12a", std::nullopt},   {"-1", std::nullopt}, {"+5", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& [value, length] : cases) {
    EXPECT_EQ(announced_length({{"Content-Type", "x"}, {"content-length", value}}), length) << value;
  }
  EXPECT_EQ(announced_length({{"Content-Type", "x"}}), std::nullopt);
}

TEST(PackageDownload, ItsHeadersReplaceTheUpdatesAndItsTimeOutIsMilliseconds) {
  Update update;
  update.headers = {{"X-From-Check", "1"}};
  // Empty arguments leave the update's headers and its unset time-out alone.
  auto same = with_download_args(update, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->headers, update.headers);
  EXPECT_FALSE(same->timeout.has_value());

  DownloadArgs args;
  args.headers = {{"Accept", "application/x-test"}, {"X-Two", "1"}, {"X-Two", "2"}};
  args.timeout_ms = 1500;
  auto changed = with_download_args(update, args);
  ASSERT_TRUE(changed.has_value());
  // The given list replaces the update's as a whole: X-From-Check is gone, and the two X-Two pairs
  // both stay, in order.
  EXPECT_EQ(changed->headers, (Headers{{"Accept", "application/x-test"}, {"X-Two", "1"}, {"X-Two", "2"}}));
  EXPECT_EQ(changed->timeout, std::chrono::seconds(1) + std::chrono::milliseconds(500));

  // Names must be HTTP tokens, so a space, a parenthesis or nothing at all is refused; values with
  // a line feed or 0x7f are refused too.
  const std::pair<std::pair<std::string, std::string>, const char*> refused[] = {
      {{"Bad Name", "x"}, "invalid HTTP header name"},
      {{"", "x"}, "invalid HTTP header name"},
      {{"X(", "x"}, "invalid HTTP header name"},
      {{"X", "line\nbreak"}, "failed to parse header value"},
      {{"X", "\x7f"}, "failed to parse header value"},
  };
  for (const auto& [pair, error] : refused) {
    args.headers = {pair};
    auto r = with_download_args(update, args);
    ASSERT_FALSE(r.has_value()) << pair.first;
    EXPECT_EQ(r.error().text, error);
  }
}
