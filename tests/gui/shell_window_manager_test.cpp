// The GTK shell's window under a window manager that decorates it: the outer
// geometry includes the frame, size requests are outer sizes (down to the 40 x 40
// corner square), a hidden window comes back where it was, minimize and
// unminimize. The test runs its own X server, so the window manager disturbs
// no other test.
#include "support/demo.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace gui;

namespace {

// One parsed answer to the "geometry" request. The field order matters: geometry() fills the
// struct by position from the eight regex groups, outer values first, then the client area inside
// the frame.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;            // outer
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
};

// Asks the shell for its geometry and parses the text. It yields nullopt both when no answer comes
// and when the answer does not match. An answer containing "outer=100,120 40x40" gives x 100, y
// 120, width 40, height 40; positions may be negative, sizes may not.
std::optional<Geometry> geometry(Child& demo) {
  auto text = request(demo, "geometry");
  if (!text) return std::nullopt;
  std::smatch m;
  static const std::regex re(R"(outer=(-?\d+),(-?\d+) (\d+)x(\d+) inner=(-?\d+),(-?\d+) (\d+)x(\d+))");
  if (!std::regex_search(*text, m, re)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  return Geometry{n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8)};
}

class ShellUnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    GUI_REQUIRE_DISPLAY();
    auto openbox = find_program("openbox");
    if (!openbox) GTEST_SKIP() << "openbox is not installed: no window manager to test under";
    server_ = std::make_unique<PrivateXServer>();
    ASSERT_TRUE(server_->ok()) << "cannot start a private X server: " << server_->error();
    wm_ = std::make_unique<Child>(std::vector<std::string>{*openbox, "--sm-disable"},
                                  environment_with({{"DISPLAY", server_->name()}}));
    x_ = std::make_unique<XDisplay>(server_->name());
    ASSERT_TRUE(x_->ok());
    // The window manager must be running before the demo starts, so that the demo's window is
    // managed, and framed, from the moment it appears.
    ASSERT_TRUE(eventually([&] { return x_->window_manager_running(); })) << "the window manager did not start";
    demo_ = start_demo(SHELL_DEMO, {}, {{"DISPLAY", server_->name()}});
    ASSERT_TRUE(page_report(*demo_, "ready")) << "the page did not get ready";
    auto w = x_->wait_window_of(demo_->pid());
    ASSERT_TRUE(w);
    // This is the application's own window, not the frame around it, so sizes read through this id
    // leave the frame out.
    client_ = w->id;
  }
  void TearDown() override {
    if (HasFailure() && demo_) {
      for (auto& l : demo_->lines()) std::cerr << "demo out: " << l << "\n";
      std::cerr << "demo err: " << demo_->error_text() << "\n";
    }
    // Clients go before the server they are connected to, and the demo's output is printed above
    // while it still exists. GoogleTest calls TearDown even after a skipped or failed SetUp;
    // resetting a pointer that was never filled does nothing.
    demo_.reset();
    x_.reset();
    wm_.reset();
    server_.reset();
  }
  // Waits until the shell's outer geometry satisfies `check`.
  std::optional<Geometry> wait_geometry(const std::function<bool(const Geometry&)>& check) {
    std::optional<Geometry> g;
    eventually([&] {
      g = geometry(*demo_);
      // A missing or unreadable answer counts as "not yet", and `check` is not called without a
      // value.
      return g && check(*g);
    });
    return g;
  }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<Child> demo_;
  unsigned long client_ = 0;
};

TEST_F(ShellUnderWindowManager, OuterGeometryIncludesTheFrameAndSizeRequestsAreOuter) {
  auto start = wait_geometry([](const Geometry& g) { return g.width > g.inner_width && g.height > g.inner_height; });
  ASSERT_TRUE(start) << "no frame around the window";
  EXPECT_EQ(start->inner_width, 1080);
  EXPECT_EQ(start->inner_height, 640);
  // What the frame adds on each axis. With an outer size of 1090 x 670 it would be 10 and 30, and
  // the client area of the 40 x 40 square below would be 30 x 10.
  const int extra_w = start->width - 1080, extra_h = start->height - 640;

  // Shrunk to the corner square: 40 x 40 including the frame.
  ASSERT_EQ(request(*demo_, "size 40 40"), "ok");
  auto small = wait_geometry([](const Geometry& g) { return g.width == 40 && g.height == 40; });
  ASSERT_TRUE(small) << "the framed window did not shrink to 40 x 40";
  EXPECT_TRUE(eventually([&] {
    auto c = x_->window(client_);
    return c && int(c->width) == 40 - extra_w && int(c->height) == 40 - extra_h;
  })) << "the client area is not the square less the frame";

  // Back to the outer size it had: the client area is 1080 x 640 again.
  ASSERT_EQ(request(*demo_, "size " + std::to_string(start->width) + " " + std::to_string(start->height)), "ok");
  EXPECT_TRUE(eventually([&] {
    auto c = x_->window(client_);
    return c && c->width == 1080 && c->height == 640;
  }));
}

TEST_F(ShellUnderWindowManager, MovesTheFrameAndKeepsThePlaceOfAHiddenWindow) {
  ASSERT_EQ(request(*demo_, "move 100 120"), "ok");
  auto moved = wait_geometry([](const Geometry& g) { return g.x == 100 && g.y == 120; });
  ASSERT_TRUE(moved) << "the frame did not move to 100,120";
  // The client area sits inside the frame.
  EXPECT_GE(moved->inner_x, 100);
  // Strictly greater, unlike x: a side border may have no width, but the title bar has to push the
  // client area down.
  EXPECT_GT(moved->inner_y, 120);
  auto c = x_->window(client_);
  ASSERT_TRUE(c);
  // The X server's own view of the client window must agree with the inner position the shell
  // reports.
  EXPECT_EQ(c->x, moved->inner_x);
  EXPECT_EQ(c->y, moved->inner_y);

  ASSERT_EQ(request(*demo_, "hide"), "ok");
  // Wait until the X server has really unmapped the window, so that the geometry below is that of
  // a hidden window.
  ASSERT_TRUE(eventually([&] {
    auto now = x_->window(client_);
    return now && !now->viewable;
  }));
  auto hidden = geometry(*demo_);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->x, 100);
  EXPECT_EQ(hidden->y, 120);
  // The width still has to count the frame while the window is hidden.
  EXPECT_EQ(hidden->width, moved->width);

  ASSERT_EQ(request(*demo_, "show"), "ok");
  // The hidden window already reported 100,120, so the position says something about the shown
  // window only once it is viewable again.
  ASSERT_TRUE(eventually([&] {
    auto now = x_->window(client_);
    return now && now->viewable;
  }));
  auto shown = wait_geometry([](const Geometry& g) { return g.x == 100 && g.y == 120; });
  EXPECT_TRUE(shown) << "the window came back elsewhere";
}

TEST_F(ShellUnderWindowManager, MinimizesAndUnminimizes) {
  ASSERT_EQ(request(*demo_, "minimized"), "false");
  ASSERT_EQ(request(*demo_, "minimize"), "ok");
  EXPECT_TRUE(eventually([&] { return request(*demo_, "minimized") == "true"; })) << "not minimized";
  ASSERT_EQ(request(*demo_, "unminimize"), "ok");
  EXPECT_TRUE(eventually([&] { return request(*demo_, "minimized") == "false"; })) << "still minimized";
  // The shell's own answer is not enough: the X server must also show the client window as mapped
  // again.
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(client_);
    return now && now->viewable;
  }));
}

}  // namespace
