// The GTK shell's real window under an X server: geometry, title, the page
// served from the embedded files, the bridge, permissions, events to the page,
// window requests and the tray icon. One demo application serves the suite.
#include "support/demo.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_display()) return;
    // The fake tray host comes first, so that the demo's icon registers with it.
    watcher_ = new FakeTrayWatcher();
    demo_ = start_demo(SHELL_DEMO).release();
    x_ = new XDisplay();
  }
  static void TearDownTestSuite() {
    delete demo_;
    delete watcher_;
    delete x_;
    demo_ = nullptr;
    watcher_ = nullptr;
    x_ = nullptr;
  }
  void SetUp() override {
    GUI_REQUIRE_DISPLAY();
    ASSERT_TRUE(demo_ && demo_->started()) << "cannot start " << SHELL_DEMO;
    ASSERT_TRUE(x_->ok()) << "cannot open the X display";
  }
  void TearDown() override {
    if (HasFailure() && demo_) {
      for (auto& l : demo_->lines()) std::cerr << "demo out: " << l << "\n";
      std::cerr << "demo err: " << demo_->error_text() << "\n";
    }
  }

  static XWindow main_window() {
    auto w = x_->wait_window_of(demo_->pid());
    EXPECT_TRUE(w) << "the demo's window did not appear";
    return w.value_or(XWindow{});
  }
  static void wait_ready() { ASSERT_TRUE(page_report(*demo_, "ready")) << "the page did not get ready"; }

  static inline Child* demo_ = nullptr;
  static inline FakeTrayWatcher* watcher_ = nullptr;
  static inline XDisplay* x_ = nullptr;
};

TEST_F(ShellWindow, OpensFixedSizeWindowWithTitleAndIcon) {
  auto w = main_window();
  EXPECT_EQ(w.title, "Tessarine新启动器");
  EXPECT_EQ(w.width, 1080u);
  EXPECT_EQ(w.height, 640u);
  // Not resizable: the window manager is told a minimum equal to the maximum.
  ASSERT_TRUE(w.min_size && w.max_size);
  EXPECT_EQ(*w.min_size, std::pair(1080, 640));
  EXPECT_EQ(*w.max_size, std::pair(1080, 640));
  // Motif functions: "all but" resize (2) and maximize (16).
  ASSERT_TRUE(w.motif_functions);
  EXPECT_TRUE(*w.motif_functions & 1);
  EXPECT_TRUE(*w.motif_functions & 2);
  EXPECT_TRUE(*w.motif_functions & 16);
  EXPECT_TRUE(w.has_icon);

  auto geometry = request(*demo_, "geometry");
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find(" 1080x640 inner="), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("resizable=0 maximizable=0 title=Tessarine新启动器"), std::string::npos) << *geometry;

  // The window's first events: its size and the focus it got when shown.
  EXPECT_TRUE(demo_->wait_line("window: Resized 1080x640", 1s));
  EXPECT_TRUE(demo_->wait_line("window: Focused true", 5s));
}

TEST_F(ShellWindow, ServesThePageFromEmbeddedFiles) {
  auto module = page_report(*demo_, "module");
  ASSERT_TRUE(module) << "the page's module did not run";
  EXPECT_EQ(*module, "模块已加载");  // imported from "/组 件/模块 一.js"

  struct Case {
    std::string path, type;
    bool index;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html", true},
      {"/app.js", "text/javascript", false},
      {"/style.css", "text/css", false},
      {"/组 件/模块 一.js", "text/javascript", false},
      {"/missing/picture.png", "text/html", true},   // falls back to index.html
  };
  std::size_t from = 0;
  std::map<std::string, Json> fetched;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::size_t at = 0;
    auto line = demo_->wait_line("page: fetch ", 30s, from, &at);
    ASSERT_TRUE(line) << "no report for " << cases[i].path;
    from = at + 1;
    Json r = Json::parse(line->substr(12));
    fetched[r["path"].get<std::string>()] = r;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(fetched.contains(c.path));
    const Json& r = fetched[c.path];
    EXPECT_EQ(r["status"], 200);
    ASSERT_TRUE(r["type"].is_string()) << r.dump();
    EXPECT_TRUE(r["type"].get<std::string>().starts_with(c.type)) << r.dump();
    EXPECT_EQ(r["index"], c.index);
  }
}

TEST_F(ShellWindow, BridgeAnswersAndRejectsCommands) {
  auto echo = page_report(*demo_, "echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, (Json{{"ok", true}, {"value", {{"text", "你好 world"}, {"n", 42}}}}));

  // A rejection reaches the page as the plain error text.
  auto fail = page_report(*demo_, "fail");
  ASSERT_TRUE(fail);
  EXPECT_EQ(*fail, (Json{{"ok", false}, {"value", "出错了：demo failure"}}));

  // Answered later from another thread.
  auto later = page_report(*demo_, "later");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["ok"], true);
  EXPECT_EQ((*later)["value"]["later"], (Json{{"n", 7}}));
  EXPECT_EQ((*later)["value"]["main_thread"], false);

  auto unknown = page_report(*demo_, "unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["ok"], false);
  EXPECT_TRUE((*unknown)["value"].is_string());
}

// Only the top frame's bridge may call native code: a sub-frame of the page
// that posts to the message handler itself is refused (and, as answers reach
// the top frame only, left unanswered). A call nested deeper than native code
// copies safely is refused as an invalid call, and the window lives on.
TEST_F(ShellWindow, BridgeRefusesSubFramesAndTooDeepCalls) {
  wait_ready();
  auto in_page = [](const std::string& body) {
    return "eval { const report = (name, value) => window.__LAUNCHER__.invoke('report', {name, value}); " + body +
           " }";
  };
  // Requests are one line each.
  ASSERT_EQ(request(*demo_, in_page(
                "let deep = 1; for (let i = 0; i < 600; ++i) deep = [deep];"
                " window.__LAUNCHER__.invoke('echo', {deep}).then((v) => report('deep', {ok: true}),"
                "                                               (e) => report('deep', {ok: false, value: e}));")),
            "ok");
  auto deep = page_report(*demo_, "deep");
  ASSERT_TRUE(deep) << "the window no longer answers";
  EXPECT_EQ(*deep, (Json{{"ok", false}, {"value", "invalid page call"}}));

  // Far deeper, posted straight to the handler: nobody waits for its answer,
  // but the window must live on.
  ASSERT_EQ(request(*demo_, in_page(
                "const call = '{\"cmd\":\"echo\",\"args\":{\"deep\":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';"
                " window.webkit.messageHandlers.launcher.postMessage(JSON.stringify({id: 'raw-1', frame: '', call}));"
                " report('posted', true);")),
            "ok");
  ASSERT_TRUE(page_report(*demo_, "posted")) << "the window no longer answers";

  ASSERT_EQ(request(*demo_, in_page(
                "const frame = document.createElement('iframe'); frame.src = '/index.html?sub-frame';"
                " frame.onload = () => {"
                "   const post = frame.contentWindow.eval('(body) => window.webkit.messageHandlers.launcher.postMessage(body)');"
                "   const call = JSON.stringify({cmd: 'report', args: {name: 'from-sub-frame', value: true}});"
                "   post(JSON.stringify({id: 'sub-1', frame: '', call}));"
                "   report('sub-frame-posted', true);"
                " };"
                " document.body.appendChild(frame);")),
            "ok");
  ASSERT_TRUE(page_report(*demo_, "sub-frame-posted"));
  ASSERT_TRUE(demo_->wait_error_line("[shell::gtk][WARN] a page call of window \"main\" that did not come from its top "
                                     "frame was refused",
                                     20s))
      << demo_->error_text();

  // The page's own calls still pass, and the sub-frame's never ran.
  ASSERT_EQ(request(*demo_, in_page("report('after', 1);")), "ok");
  EXPECT_TRUE(page_report(*demo_, "after"));
  for (const auto& line : demo_->lines()) EXPECT_FALSE(line.starts_with("page: from-sub-frame")) << line;
}

TEST_F(ShellWindow, PluginCommandsNeedAGrant) {
  auto allowed = page_report(*demo_, "allowed");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, (Json{{"ok", true}, {"value", "demo plug-in: allowed"}}));
  auto refused = page_report(*demo_, "refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Json{{"ok", false}, {"value", "Command plugin:demo|secret not allowed by ACL"}}));
}

TEST_F(ShellWindow, NativeEventReachesThePage) {
  wait_ready();
  Json payload = {{"n", 1}, {"text", "事件 \"quoted\" </script>"}};
  auto sent = request(*demo_, "emit native_event " + payload.dump());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "ok");
  auto received = page_report(*demo_, "event");
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, payload);
}

TEST_F(ShellWindow, FixedSizeWindowShrinksToCornerSquareAndBack) {
  auto w = main_window();
  ASSERT_EQ(request(*demo_, "size 40 40"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(w.id);
    return now && now->width == 40 && now->height == 40;
  })) << "the window did not shrink to 40 x 40";
  auto small = request(*demo_, "geometry");
  ASSERT_TRUE(small);
  EXPECT_NE(small->find(" 40x40 inner="), std::string::npos) << *small;
  EXPECT_NE(small->find("resizable=0"), std::string::npos) << *small;

  ASSERT_EQ(request(*demo_, "size 1080 640"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(w.id);
    return now && now->width == 1080 && now->height == 640;
  })) << "the window did not grow back";
  auto back = x_->window(w.id);
  ASSERT_TRUE(back && back->min_size && back->max_size);
  EXPECT_EQ(*back->min_size, std::pair(1080, 640));
  EXPECT_EQ(*back->max_size, std::pair(1080, 640));
}

TEST_F(ShellWindow, MovesAndReportsThePrimaryMonitor) {
  auto w = main_window();
  ASSERT_EQ(request(*demo_, "move 100 120"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(w.id);
    return now && now->x == 100 && now->y == 120;
  })) << "the window did not move";
  auto geometry = request(*demo_, "geometry");
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->starts_with("outer=100,120 ")) << *geometry;

  auto screen = x_->screen();
  auto monitor = request(*demo_, "monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->starts_with("0,0 " + std::to_string(screen.width) + "x" + std::to_string(screen.height)))
      << *monitor;
  EXPECT_NE(monitor->find("scale=1"), std::string::npos) << *monitor;
}

TEST_F(ShellWindow, HidesAndShowsTheWindow) {
  auto w = main_window();
  ASSERT_EQ(request(*demo_, "hide"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(w.id);
    return now && !now->viewable;
  }));
  EXPECT_EQ(request(*demo_, "visible"), "false");
  ASSERT_EQ(request(*demo_, "show"), "ok");
  EXPECT_TRUE(eventually([&] {
    auto now = x_->window(w.id);
    return now && now->viewable;
  }));
  EXPECT_EQ(request(*demo_, "visible"), "true");
}

TEST_F(ShellWindow, TrayIconIsOnTheSessionBusAndTakesClicks) {
  GUI_REQUIRE_SESSION_BUS();
  if (!watcher_->ok()) GTEST_SKIP() << "another tray host owns org.kde.StatusNotifierWatcher on this bus";
  // Other programs on the bus may register too: the demo's item carries its process id.
  auto item = watcher_->wait_item("org.kde.StatusNotifierItem-" + std::to_string(demo_->pid()) + "-");
  ASSERT_TRUE(item) << "the tray icon did not register with the tray host";
  const std::string name = item->first;

  EXPECT_EQ(watcher_->item_property(name, "Category"), "'ApplicationStatus'");
  EXPECT_EQ(watcher_->item_property(name, "Status"), "'Active'");
  EXPECT_EQ(watcher_->item_property(name, "Id"), "'com.tessarine.shell-demo'");
  EXPECT_EQ(watcher_->item_property(name, "Title"), "''");
  auto pixmaps = watcher_->item_pixmaps(name);
  ASSERT_TRUE(pixmaps) << pixmaps.error();
  ASSERT_EQ(pixmaps->size(), 1u);
  auto& [width, height, bytes] = pixmaps->front();
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 256);
  ASSERT_EQ(bytes.size(), 256u * 256u * 4u);
  // ARGB in network byte order: the first pixel lies on the red diagonal, the second not.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{255, 255, 40, 20, 255, 20, 40, 200}));

  struct Case {
    std::string method, button;
  };
  for (const auto& c : std::vector<Case>{{"Activate", "Left"}, {"SecondaryActivate", "Middle"}, {"ContextMenu", "Right"}}) {
    SCOPED_TRACE(c.method);
    std::size_t from = demo_->line_count();
    ASSERT_TRUE(watcher_->call_item(name, c.method, 5, 6));
    std::size_t down = 0, up = 0;
    ASSERT_TRUE(demo_->wait_line("tray: Click " + c.button + " Down", 10s, from, &down));
    auto line = demo_->wait_line("tray: Click " + c.button + " Up", 10s, from, &up);
    ASSERT_TRUE(line);
    EXPECT_LT(down, up);
    EXPECT_NE(line->find(" at 5,6"), std::string::npos) << *line;
  }
}

}  // namespace
