// Polls a condition until it holds or the time is up; the condition is asked
// once more at the end, so a slow last step still counts.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace testing_support
