// The real launcher under X, driven through WebDriver: its window, its page and
// bridge, the permission table, and a second start that hands its launch
// address over without touching the running launcher's log.
#include "launcher/build_settings.hpp"
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::read_file;

using LauncherWindow = LauncherTest;

TEST_F(LauncherWindow, WindowPageBridgeAndSecondStart) {
  auto* driver = start_session();
  if (!driver) return;
  auto& wd = *driver;

  // The page from the embedded files, with the bridge in place.
  auto page = page_when_loaded(
      "return {state: document.readyState, href: location.href, width: window.innerWidth,"
      " height: window.innerHeight, bridge: typeof window.__LAUNCHER__, app: typeof (window.__LAUNCHER__ || {}).app};");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE((*page)["href"].get<std::string>().starts_with("launcher://localhost/")) << page->dump();
  EXPECT_EQ((*page)["width"], 1080);
  EXPECT_EQ((*page)["height"], 640);
  EXPECT_EQ((*page)["bridge"], "object");
  EXPECT_EQ((*page)["app"], "object");

  // One round trip through the bridge, and a refusal by the permission table.
  auto version = wd.run_async("__LAUNCHER__.app.getVersion().then(v => done({ok: true, v}), e => done({ok: false, e: String(e)}));");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, (Json{{"ok", true}, {"v", launcher::build::kVersion}}));
  auto refused = wd.run_async("__LAUNCHER__.invoke('plugin:app|show').then(v => done({ok: true, v}), e => done({ok: false, e}));");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, (Json{{"ok", false}, {"e", "Command plugin:app|show not allowed by ACL"}}));
  auto own = wd.run_async("__LAUNCHER__.invoke('is_app_ready').then(v => done({ok: true, v}), e => done({ok: false, e}));");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ((*own)["ok"], true) << own->dump();
  EXPECT_TRUE((*own)["v"].is_boolean()) << own->dump();

  // The X window: its title, its inner size, and a fixed size.
  XDisplay x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x.windows_of(folder_.script_pid()))
      // The configured title, or the one with the version that the page sets once the launcher is ready.
      if (w.viewable && (w.title == "Tessarine新启动器" || w.title.starts_with("Tessarine启动器 v"))) window = w;
    return window.has_value();
  }, 20s));
  EXPECT_EQ(window->width, 1080u);
  EXPECT_EQ(window->height, 640u);
  ASSERT_TRUE(window->min_size && window->max_size);
  EXPECT_EQ(*window->min_size, std::make_pair(1080, 640));
  EXPECT_EQ(*window->max_size, std::make_pair(1080, 640));
  keep_screenshot(wd, "launcher-window.png");

  // A second start in the same folder hands its launch address over and ends
  // with 0 before it touches the folder's "Logs".
  ASSERT_TRUE(wd.execute("window.__uriLaunch = null;"
                         " __LAUNCHER__.listen('uri-launch', e => { window.__uriLaunch = e.payload; }); return true;"));
  ASSERT_TRUE(eventually([&] { return read_file(folder_.log()).find("setup app") != std::string::npos; }));
  struct stat before {};
  ASSERT_EQ(::stat(folder_.log().c_str(), &before), 0);
  EXPECT_FALSE(fs::exists(folder_.dir() / "Logs" / "console.prev.log"));

  const std::string address = "velkorgame://launchgame/7?from=second";
  auto second = folder_.start(LAUNCHER_BINARY, {address});
  ASSERT_TRUE(second->started());
  EXPECT_EQ(second->wait_exit(20s), 0) << second->error_text();
  EXPECT_TRUE(second->lines().empty()) << second->lines().front();   // it never reached "日志目录: "

  Json payload;
  EXPECT_TRUE(eventually([&] {
    auto r = wd.execute("return window.__uriLaunch;");
    if (r) payload = *r;
    return r && r->is_string();
  }));
  EXPECT_EQ(payload, address);
  EXPECT_TRUE(eventually([&] {
    return read_file(folder_.log()).find("[launcher_lib][INFO] 检测到 URI 启动: " + address) != std::string::npos;
  }));
  struct stat after {};
  ASSERT_EQ(::stat(folder_.log().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(folder_.dir() / "Logs" / "console.prev.log"));
  auto log = read_file(folder_.log());
  EXPECT_NE(log.find("收到单实例启动请求，参数: [\"" + std::string(LAUNCHER_BINARY) + "\", \"" + address +
                     "\"], 工作目录: \"" + folder_.dir().string() + "\""),
            std::string::npos)
      << log;
}
