// The GTK shell's start and end: close requests (prevented or not), exit codes,
// and a start without a tray host or without a session bus.
#include "support/demo.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

using namespace gui;

namespace {

class ShellLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { GUI_REQUIRE_DISPLAY(); }
  void TearDown() override {
    if (HasFailure() && demo_) {
      for (auto& l : demo_->lines()) std::cerr << "demo out: " << l << "\n";
      std::cerr << "demo err: " << demo_->error_text() << "\n";
    }
  }
  void start(std::map<std::string, std::string> env = {}) {
    demo_ = start_demo(SHELL_DEMO, {}, std::move(env));
    ASSERT_TRUE(demo_->started());
    ASSERT_TRUE(page_report(*demo_, "ready")) << "the page did not get ready";
  }
  std::unique_ptr<Child> demo_;
};

TEST_F(ShellLifecycle, PreventedCloseKeepsTheWindowThenCloseEndsTheApplication) {
  start();
  XDisplay x;
  auto w = x.wait_window_of(demo_->pid());
  ASSERT_TRUE(w);

  ASSERT_EQ(request(*demo_, "prevent 1"), "1");
  std::size_t from = demo_->line_count();
  ASSERT_EQ(request(*demo_, "close"), "ok");
  ASSERT_TRUE(demo_->wait_line("window: CloseRequested prevented", 10s, from));
  std::this_thread::sleep_for(300ms);
  auto still = x.window(w->id);
  ASSERT_TRUE(still) << "a prevented close destroyed the window";
  EXPECT_TRUE(still->viewable);
  EXPECT_FALSE(demo_->wait_exit(0ms));

  ASSERT_EQ(request(*demo_, "prevent 0"), "0");
  from = demo_->line_count();
  ASSERT_EQ(request(*demo_, "close"), "ok");
  ASSERT_TRUE(demo_->wait_line("window: CloseRequested", 10s, from));
  ASSERT_TRUE(demo_->wait_line("window: Destroyed", 10s, from));
  // The last window gone, the application ends with the code 0.
  EXPECT_EQ(demo_->wait_exit(20s), 0);
  EXPECT_TRUE(demo_->wait_line("demo: exit 0", 1s));
}

TEST_F(ShellLifecycle, ExitEndsTheLoopWithItsCode) {
  start();
  ASSERT_TRUE(demo_->send("exit 7"));
  EXPECT_EQ(demo_->wait_exit(20s), 7);
  // An exit ends the loop; the window is not reported destroyed by a close.
  for (const auto& l : demo_->lines()) EXPECT_FALSE(l.starts_with("window: CloseRequested")) << l;
}

TEST_F(ShellLifecycle, StartsWithoutASessionBus) {
  start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessarine-test-bus"}});
  EXPECT_TRUE(demo_->wait_error_line("session bus", 10s)) << demo_->error_text();
  EXPECT_TRUE(demo_->wait_line("demo: setup on main thread yes", 1s));
  ASSERT_TRUE(demo_->send("exit 0"));
  EXPECT_EQ(demo_->wait_exit(20s), 0);
}

TEST_F(ShellLifecycle, StartsWithoutATrayHost) {
  GUI_REQUIRE_SESSION_BUS();
  // Nobody in this test owns the watcher name; if another program does, there is a host.
  start();
  auto warning = demo_->wait_error_line("no tray host", 10s);
  if (!warning) GTEST_SKIP() << "a tray host runs on this session bus";
  EXPECT_TRUE(demo_->wait_line("demo: setup on main thread yes", 1s));
  ASSERT_TRUE(demo_->send("exit 0"));
  EXPECT_EQ(demo_->wait_exit(20s), 0);
}

// The window shows the embedded page only: navigation to another origin, in the
// page or in a frame, and new windows are refused before anything is fetched;
// navigation within the embedded origin is not.
TEST_F(ShellLifecycle, RefusesNavigationOffTheEmbeddedOrigin) {
  httplib::Server elsewhere;
  std::atomic<int> hits{0};
  elsewhere.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<!doctype html><title>elsewhere</title>", "text/html");
  });
  const int port = elsewhere.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { elsewhere.listen_after_bind(); });
  const std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/page";

  start();
  // Each script runs in a block of its own, so that its names do not clash.
  auto in_page = [](const std::string& body) {
    return "eval { const report = (name, value) => window.__LAUNCHER__.invoke('report', {name, value}); " + body +
           " }";
  };
  ASSERT_EQ(request(*demo_, in_page("report('opened', window.open('" + remote + "') === null);")), "ok");
  auto opened = page_report(*demo_, "opened", 10s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, true) << "the page opened a window";

  ASSERT_EQ(request(*demo_, in_page("const f = document.createElement('iframe'); f.src = '" + remote +
                                    "'; document.body.appendChild(f);")),
            "ok");
  for (const std::string& target : {remote, std::string("launcher://elsewhere/index.html")}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(request(*demo_, "eval location.href = '" + target + "';"), "ok");
    std::this_thread::sleep_for(1s);
    std::size_t from = demo_->line_count();
    ASSERT_EQ(request(*demo_, in_page("report('where', location.href);")), "ok");
    auto line = demo_->wait_line("page: where ", 10s, from);
    ASSERT_TRUE(line) << "the page no longer answers";
    EXPECT_EQ(*line, "page: where \"launcher://localhost/index.html\"");
  }
  EXPECT_EQ(hits.load(), 0) << "a page of another origin was fetched";

  // Within the embedded origin the page may navigate: it loads and runs again.
  std::size_t from = demo_->line_count();
  ASSERT_EQ(request(*demo_, "eval location.href = 'launcher://localhost/index.html?again';"), "ok");
  EXPECT_TRUE(demo_->wait_line("page: ready true", 30s, from)) << "the page did not load again";

  elsewhere.stop();
  server.join();
}

// At scale 2 every request and answer is in physical (device) pixels.
TEST_F(ShellLifecycle, GeometryIsInPhysicalPixelsAtScaleTwo) {
  start({{"GDK_SCALE", "2"}});
  XDisplay x;
  auto w = x.wait_window_of(demo_->pid());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 2160u);
  EXPECT_EQ(w->height, 1280u);
  auto geometry = request(*demo_, "geometry");
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find(" 2160x1280 inner="), std::string::npos) << *geometry;

  ASSERT_EQ(request(*demo_, "size 80 80"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x.window(w->id);
    return now && now->width == 80 && now->height == 80;
  })) << "the window is not 80 x 80 device pixels";
  ASSERT_EQ(request(*demo_, "move 200 100"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x.window(w->id);
    return now && now->x == 200 && now->y == 100;
  }));

  auto screen = x.screen();
  auto monitor = request(*demo_, "monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->starts_with("0,0 " + std::to_string(screen.width) + "x" + std::to_string(screen.height)))
      << *monitor;
  EXPECT_NE(monitor->find("scale=2"), std::string::npos) << *monitor;
  ASSERT_TRUE(demo_->send("exit 0"));
  EXPECT_EQ(demo_->wait_exit(20s), 0);
}

}  // namespace
