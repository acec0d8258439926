// The launcher's own page in the real window, driven through WebDriver: it
// loads from the embedded files with its style sheets, modules and images, and
// a screenshot shows it.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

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

using LauncherPage = LauncherTest;

TEST_F(LauncherPage, LoadsFromTheEmbeddedFilesWithItsImages) {
  auto* driver = start_session();
  if (!driver) return;
  auto& wd = *driver;

  auto page = page_when_loaded("return {state: document.readyState, href: location.href, title: document.title};");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE((*page)["href"].get<std::string>().starts_with("launcher://localhost/")) << page->dump();
  EXPECT_EQ((*page)["title"], "Tessarine");

  // Every module loaded and the start-up ran to its end: the slideshow runs
  // one second after the start-up armed it.
  Json show;
  EXPECT_TRUE(eventually([&] {
    auto r = wd.execute("return document.querySelector('.slideshow').style.display;");
    if (r) show = *r;
    return r && *r == "block";
  }, 20s)) << show.dump() << "\n" << folder_.script_error_text();

  // The theme sheet carries the base style rules at its head, and the page's
  // own rules apply: the panel is 380 pixels wide at the right edge.
  auto theme = wd.run_async(
      "fetch('/css/theme.css').then(r => r.text().then(t => done({type: r.headers.get('content-type'),"
      " head: t.slice(0, 30)})), e => done({error: String(e)}));");
  ASSERT_TRUE(theme) << theme.error();
  EXPECT_EQ((*theme)["head"], "/*! normalize.css v8.0.1 | MIT") << theme->dump();
  EXPECT_TRUE((*theme)["type"].get<std::string>().starts_with("text/css")) << theme->dump();

  // Every image that the page names comes from the embedded files at its size.
  auto images = wd.run_async(std::string("const list = ") + kImages + R"js(;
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
  auto panel = wd.run_async(R"js(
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
