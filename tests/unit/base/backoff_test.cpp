/*
 * Checks the wait before each retry: base_wait for the first, then twice the wait before it.
 * wait(n) gives nullopt for 0 and for a retry beyond the allowed number. The second test covers
 * the cap on the doubling.
 */
#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace launcher;
using namespace std::chrono_literals;

TEST(Backoff, WaitsDoubleUntilTheRetriesAreUsedUp) {
  struct Case {
    const char* what;
    Backoff backoff;
    // The waits before retry 1, 2, ...; the retry after the last has none.
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"the defaults: three retries from half a second", Backoff{}, {500ms, 1000ms, 2000ms}},
      {"no retry", {.retries = 0, .base_wait = 500ms}, {}},
      {"one retry", {.retries = 1, .base_wait = 20ms}, {20ms}},
      {"two retries from two seconds", {.retries = 2, .base_wait = 2s}, {2s, 4s}},
      {"four retries from a minute", {.retries = 4, .base_wait = 60s}, {60s, 120s, 240s, 480s}},
      {"no wait at all", {.retries = 2, .base_wait = 0ms}, {0ms, 0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.backoff.wait(0), std::nullopt) << "no attempt failed yet";
    for (std::uint32_t n = 1; n <= c.waits.size(); ++n) EXPECT_EQ(c.backoff.wait(n), c.waits[n - 1]) << "retry " << n;
    // With no retries the loop above checks nothing and this is retry 1, so even the first one is
    // refused.
    const auto past = static_cast<std::uint32_t>(c.waits.size()) + 1;
    EXPECT_EQ(c.backoff.wait(past), std::nullopt) << "retry " << past;
    EXPECT_EQ(c.backoff.wait(std::numeric_limits<std::uint32_t>::max()), std::nullopt);
  }
}

TEST(Backoff, DoublingStopsBeforeItOverflows) {
  // The largest retry limit leaves only the cap at work: retry 31 waits 2^30 ms, and retry 32
  // stays there instead of reaching 2^31.
  const Backoff endless{.retries = std::numeric_limits<std::uint32_t>::max(), .base_wait = 1ms};
  EXPECT_EQ(endless.wait(31), std::chrono::milliseconds(std::int64_t{1} << 30));
  EXPECT_EQ(endless.wait(32), std::chrono::milliseconds(std::int64_t{1} << 30));
  EXPECT_EQ(endless.wait(std::numeric_limits<std::uint32_t>::max()), std::chrono::milliseconds(std::int64_t{1} << 30));
}
