// The waits between the attempts of something that may fail again: a number
// of retries after the first attempt, each waiting twice as long as the one
// before. The launcher's retry loops (a game file's attempts, the main task's
// runs after a failed download, the account sender's attempts) each hold one
// in their settings and ask it how long to wait, or whether to stop.
//
//   const Backoff pauses{.retries = 2, .base_wait = 2s};
//   pauses.wait(1);   // 2 s
//   pauses.wait(2);   // 4 s
//   pauses.wait(3);   // nothing: no attempt is left
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace launcher {

struct Backoff {
  // Retries after the first attempt: at most `retries` + 1 attempts. (The
  // defaults are three retries, after 500, 1000 and 2000 ms.)
  std::uint32_t retries = 3;
  // The wait before the first retry.
  std::chrono::milliseconds base_wait{500};

  // The wait before retry `n`, once `n` attempts have failed: `base_wait`
  // times 2^(n-1); nothing for 0 and past `retries`.
  constexpr std::optional<std::chrono::milliseconds> wait(std::uint32_t n) const {
    if (n == 0 || n > retries) return std::nullopt;
    // Doubling stops at 2^30 times the base wait: no retry count overflows it.
    return base_wait * (std::int64_t{1} << std::min<std::uint32_t>(n - 1, 30));
  }
};

}  // namespace launcher
