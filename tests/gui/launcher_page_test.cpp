// The launcher's own page in the real window, driven through WebDriver: it
// loads from the embedded files with its style sheets, modules and images, and
// a screenshot shows it.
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

// A folder of the test's own, with a private runtime folder and a start script
// for WebDriver that runs the launcher from the folder.
struct LauncherFolder {
  fs::path dir;
  fs::path runtime;
  fs::path script;

  LauncherFolder() {
    std::string pattern = (fs::temp_directory_path() / "launcher-page-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    runtime = dir / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    script = dir / "start-launcher";
    std::ofstream s(script);
    s << "#!/bin/sh\n"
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

// Every image that the page's files name, with its size (JSON, and a script literal).
const char* kImages = R"js([
  ["/assets/bg0.png", 1080, 609], ["/assets/bg1.png", 1080, 609], ["/assets/bg2.png", 1080, 609],
  ["/assets/bg3.png", 1080, 609], ["/assets/bg4.png", 1080, 609], ["/assets/bg_ogin.png", 402, 640],
  ["/assets/dialog_bg.png", 441, 291], ["/assets/logo.png", 274, 118],
  ["/assets/mbl_btn_switch_normal.png", 147, 37], ["/assets/mbl_btn_switch_active.png", 147, 37],
  ["/assets/acc_btn_switch_normal.png", 147, 37], ["/assets/acc_btn_switch_active.png", 147, 37],
  ["/assets/qr_btn_switch_normal.png", 147, 36], ["/assets/qr_btn_switch_active.png", 147, 36]
])js";

}  // namespace

TEST(LauncherPage, LoadsFromTheEmbeddedFilesWithItsImages) {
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

  Json page;
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute("return {state: document.readyState, href: location.href, title: document.title};");
    if (r) page = *r;
    return r && page.value("state", "") == "complete";
  }, 30s)) << page.dump();
  EXPECT_TRUE(page["href"].get<std::string>().starts_with("launcher://localhost/")) << page.dump();
  EXPECT_EQ(page["title"], "Tessarine");

  // Every module loaded and the start-up ran to its end: the slideshow runs
  // one second after the start-up armed it.
  Json show;
  EXPECT_TRUE(eventually([&] {
    auto r = wd.execute("return document.querySelector('.slideshow').style.display;");
    if (r) show = *r;
    return r && *r == "block";
  }, 20s)) << show.dump() << "\n" << read_all(folder.dir / "stderr.txt");

  // The theme sheet carries the base style rules at its head, and the page's
  // own rules apply: the panel is 380 pixels wide at the right edge.
  auto theme = run_async(wd,
                         "fetch('/css/theme.css').then(r => r.text().then(t => done({type: r.headers.get('content-type'),"
                         " head: t.slice(0, 30)})), e => done({error: String(e)}));");
  ASSERT_TRUE(theme) << theme.error();
  EXPECT_EQ((*theme)["head"], "/*! normalize.css v8.0.1 | MIT") << theme->dump();
  EXPECT_TRUE((*theme)["type"].get<std::string>().starts_with("text/css")) << theme->dump();

  // Every image that the page names comes from the embedded files at its size.
  auto images = run_async(wd, std::string("const list = ") + kImages + R"js(;
    Promise.all(list.map(([src]) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([src, img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve([src, 0, 0]);
      img.src = src;
    }))).then(done);)js");
  ASSERT_TRUE(images) << images.error();
  auto expected = Json::parse(std::string(kImages));
  EXPECT_EQ(*images, expected);

  keep_screenshot(wd, "launcher-page.png");

  // The right panel as the login panel shows it, with its images.
  auto panel = run_async(wd, R"js(
    const $ = (id) => document.getElementById(id);
    $('login-main').style.display = 'block';
    $('mobileLoginForm').style.display = 'block';
    $('accountLoginForm').style.display = 'none';
    document.querySelector('.login-methods').classList.add('login-methods-3');
    $('btn-mobile-login').classList.add('active');
    const logo = document.querySelector('.logo-img');
    const report = () => {
      const r = $('login-main').getBoundingClientRect();
      done({logo: [logo.naturalWidth, logo.naturalHeight], panel: [r.x, r.y, r.width, r.height]});
    };
    if (logo.complete) report(); else logo.onload = report;)js");
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ((*panel)["logo"], Json::array({274, 118}));
  EXPECT_EQ((*panel)["panel"], Json::array({700, 0, 380, 640}));
  keep_screenshot(wd, "launcher-page-panel.png");

  EXPECT_TRUE(wd.delete_session());
}
