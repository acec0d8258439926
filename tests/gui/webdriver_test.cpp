// WebDriver drives the shell's main web view: WebKitWebDriver starts the demo as
// its browser (with "--automation") and the session reaches the page.
#include "support/demo.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

TEST(ShellAutomation, WebDriverSessionDrivesTheMainView) {
  GUI_REQUIRE_DISPLAY();
  auto driver_program = find_program("WebKitWebDriver");
  if (!driver_program) GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)";

  // The driver's environment is the browser's.
  for (auto& [name, value] : shell_environment()) setenv(name.c_str(), value.c_str(), 1);
  auto driver = WebDriver::start(*driver_program);
  ASSERT_TRUE(driver) << driver.error();
  auto& wd = **driver;

  Json options = {{"binary", SHELL_DEMO}, {"args", Json::array({"--automation"})}};
  auto session = wd.new_session(Json{{"webkitgtk:browserOptions", options}});
  ASSERT_TRUE(session) << session.error();

  // The page sets its title once its checks ran.
  std::string title;
  EXPECT_TRUE(eventually(
      [&] {
        auto t = wd.title();
        if (t && t->is_string()) title = t->get<std::string>();
        return title == "demo ready";
      },
      30s, 200ms))
      << "title: " << title;

  auto href = wd.execute("return location.href;");
  ASSERT_TRUE(href) << href.error();
  EXPECT_EQ(*href, "launcher://localhost/index.html");

  // A bridge round trip started by the session's script.
  auto echo = wd.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__LAUNCHER__.invoke('echo', {via: 'webdriver'}).then(done, (e) => done('rejected: ' + e));");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, (Json{{"via", "webdriver"}}));

  EXPECT_TRUE(wd.delete_session());
}

}  // namespace
