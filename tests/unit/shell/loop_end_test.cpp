// Window requests and tray builds that wait for the event loop when it ends
// answer an error instead of waiting for ever.
#include "support/headless_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace hl = shell::headless;
using namespace std::chrono_literals;

TEST(LoopEnd, RequestsQueuedWhenTheLoopEndsAnswerAnError) {
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).build(hl::test_config());
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto window = running.handle().get_window("main");
  ASSERT_TRUE(window);

  // Hold the loop, queue a request and a tray build behind the held work,
  // then end the loop: the queued work is dropped unrun.
  std::promise<void> release;
  auto held = release.get_future().share();
  running.handle().run_on_main_thread([held] { held.wait(); });
  // (Detached threads: a waiter that hangs fails the test instead of holding it.)
  auto size_answer = std::make_shared<std::promise<launcher::Outcome<shell::PhysicalSize>>>();
  auto tray_answer = std::make_shared<std::promise<launcher::Outcome<shell::TrayIcon>>>();
  auto size = size_answer->get_future();
  auto tray = tray_answer->get_future();
  std::thread([w = *window, size_answer] { size_answer->set_value(w.outer_size()); }).detach();
  std::thread([app = running.handle(), tray_answer] { tray_answer->set_value(app.create_tray({})); }).detach();
  std::this_thread::sleep_for(100ms);
  running.handle().exit(0);
  release.set_value();

  ASSERT_EQ(size.wait_for(5s), std::future_status::ready) << "the request still waits";
  ASSERT_EQ(tray.wait_for(5s), std::future_status::ready) << "the tray build still waits";
  auto answered = size.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text, "window `main`: the event loop has ended");
  auto built = tray.get();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, "tray icon: the event loop has ended");
}
