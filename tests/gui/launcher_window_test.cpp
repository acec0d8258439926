// The real launcher under X, driven through WebDriver: its window, its page and
// bridge, the permission table, and a second start that hands its launch
// address over without touching the running launcher's log.
#include "support/demo.hpp"
#include "support/gui.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gui;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int bits = 0, acc = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// A folder of the test's own with a private runtime folder (the single-instance
// socket lives there) and a start script for WebDriver that runs the launcher
// from the folder.
struct LauncherFolder {
  fs::path dir;
  fs::path runtime;
  fs::path script;

  LauncherFolder() {
    std::string pattern = (fs::temp_directory_path() / "launcher-gui-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    runtime = dir / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    script = dir / "start-launcher";
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "echo $$ > '" << (dir / "launcher.pid").string() << "'\n"
      << "cd '" << dir.string() << "' || exit 1\n"
      << "exec env XDG_RUNTIME_DIR='" << runtime.string() << "' GDK_BACKEND=x11 GDK_SCALE=1 NO_AT_BRIDGE=1 '"
      << LAUNCHER_BINARY << "' \"$@\" >>'" << (dir / "stdout.txt").string() << "' 2>>'"
      << (dir / "stderr.txt").string() << "'\n";
    s.close();
    ::chmod(script.c_str(), 0755);
  }
  ~LauncherFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  int pid() const { return std::atoi(read_all(dir / "launcher.pid").c_str()); }
  fs::path log() const { return dir / "Logs" / "console.log"; }
};

std::expected<Json, std::string> run_async(WebDriver& wd, const std::string& body) {
  return wd.execute_async("const done = arguments[arguments.length - 1];\n" + body);
}

void keep_screenshot(WebDriver& wd, const std::string& name) {
  const char* folder = std::getenv("LAUNCHER_ARTIFACTS");
  if (!folder || !*folder) return;
  // Let the page paint what it changed last.
  (void)wd.execute_async("const done = arguments[arguments.length - 1];"
                         " requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));");
  auto shot = wd.command("GET", "/session/" + wd.session_id() + "/screenshot");
  if (!shot || !shot->is_string()) return;
  auto bytes = base64_decode(shot->get<std::string>());
  fs::create_directories(folder);
  std::ofstream out(fs::path(folder) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(LauncherWindow, WindowPageBridgeAndSecondStart) {
  GUI_REQUIRE_DISPLAY();
  GUI_REQUIRE_SESSION_BUS();
  auto driver_program = find_program("WebKitWebDriver");
  if (!driver_program) GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)";

  LauncherFolder folder;
  auto driver = WebDriver::start(*driver_program);
  ASSERT_TRUE(driver) << driver.error();
  auto& wd = **driver;
  Json options = {{"binary", folder.script.string()}, {"args", Json::array({"--automation"})}};
  auto session = wd.new_session(Json{{"webkitgtk:browserOptions", options}});
  ASSERT_TRUE(session) << session.error() << "\n" << read_all(folder.dir / "stderr.txt");

  // The page from the embedded files, with the bridge in place.
  Json page;
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(
        "return {state: document.readyState, href: location.href, width: window.innerWidth,"
        " height: window.innerHeight, bridge: typeof window.__LAUNCHER__, app: typeof (window.__LAUNCHER__ || {}).app};");
    if (r) page = *r;
    return r && page.value("state", "") == "complete";
  }, 30s)) << page.dump();
  EXPECT_TRUE(page["href"].get<std::string>().starts_with("launcher://localhost/")) << page.dump();
  EXPECT_EQ(page["width"], 1080);
  EXPECT_EQ(page["height"], 640);
  EXPECT_EQ(page["bridge"], "object");
  EXPECT_EQ(page["app"], "object");

  // One round trip through the bridge, and a refusal by the permission table.
  auto version = run_async(wd, "__LAUNCHER__.app.getVersion().then(v => done({ok: true, v}), e => done({ok: false, e: String(e)}));");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, (Json{{"ok", true}, {"v", "1.2.0"}}));
  auto refused = run_async(wd, "__LAUNCHER__.invoke('plugin:app|show').then(v => done({ok: true, v}), e => done({ok: false, e}));");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, (Json{{"ok", false}, {"e", "Command plugin:app|show not allowed by ACL"}}));
  auto own = run_async(wd, "__LAUNCHER__.invoke('is_app_ready').then(v => done({ok: true, v}), e => done({ok: false, e}));");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, (Json{{"ok", false}, {"e", "命令 is_app_ready 暂不可用"}}));

  // The X window: its title, its inner size, and a fixed size.
  XDisplay x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x.windows_of(folder.pid()))
      if (w.viewable && w.title == "Tessarine新启动器") window = w;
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
  ASSERT_TRUE(eventually([&] { return read_all(folder.log()).find("setup app") != std::string::npos; }));
  struct stat before {};
  ASSERT_EQ(::stat(folder.log().c_str(), &before), 0);
  EXPECT_FALSE(fs::exists(folder.dir / "Logs" / "console.prev.log"));

  const std::string address = "velkorgame://launchgame/7?from=second";
  Child second({"/bin/sh", "-c", "cd '" + folder.dir.string() + "' && exec '" + LAUNCHER_BINARY + "' '" + address + "'"},
               environment_with(shell_environment({{"XDG_RUNTIME_DIR", folder.runtime.string()}})));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(20s), 0) << second.error_text();
  EXPECT_TRUE(second.lines().empty()) << second.lines().front();   // it never reached "日志目录: "

  Json payload;
  EXPECT_TRUE(eventually([&] {
    auto r = wd.execute("return window.__uriLaunch;");
    if (r) payload = *r;
    return r && r->is_string();
  }));
  EXPECT_EQ(payload, address);
  EXPECT_TRUE(eventually([&] {
    return read_all(folder.log()).find("[launcher_lib][INFO] 检测到 URI 启动: " + address) != std::string::npos;
  }));
  struct stat after {};
  ASSERT_EQ(::stat(folder.log().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(folder.dir / "Logs" / "console.prev.log"));
  auto log = read_all(folder.log());
  EXPECT_NE(log.find("收到单实例启动请求，参数: [\"" + std::string(LAUNCHER_BINARY) + "\", \"" + address +
                     "\"], 工作目录: \"" + folder.dir.string() + "\""),
            std::string::npos)
      << log;
}
