// One headless application shared by a whole test program, set as the
// launcher's application handle. It starts when a test first asks for it (the
// tests before that one run without an application handle) and ends after the
// last test. A program registers it once:
//   const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(handler));
#pragma once

#include "support/headless_harness.hpp"

#include <gtest/gtest.h>

namespace testing_support {

class SharedShell : public ::testing::Environment {
 public:
  // `handler`: the page commands' handler of the application, if any.
  explicit SharedShell(shell::InvokeHandler handler = {});

  // The application, started on the first call.
  static shell::headless::Running& get();
  // What its backend recorded.
  static shell::headless::Recorder& recorder() { return get().backend().recorder(); }

  void TearDown() override;

 private:
  static inline shell::InvokeHandler handler_;
  static inline shell::headless::Running* instance_ = nullptr;
};

}  // namespace testing_support
