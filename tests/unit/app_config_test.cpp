/*
 * Pins the launcher's page grants and application configuration to exact values, so a change to
 * either must be repeated here. Three tests read page_permissions(): one checks the shape and
 * number of the grants, one samples commands that are granted or refused, and one compares the
 * opener's scopes. The last test checks what build_app_config() returns. Each test asks for its
 * own table or configuration, so none depends on another having run.
 */
#include "app/app_config.hpp"
#include "launcher/build_settings.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace launcher;

TEST(PagePermissions, GrantsPerPlugInForTheMainWindowOnly) {
  auto table = page_permissions();
  EXPECT_EQ(table.size(), 93u);
  std::map<std::string, int> per_plugin;
  for (const auto& [command, grants] : table) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    auto bar = command.find('|');
    ASSERT_NE(bar, std::string::npos);
    // The plug-in's name lies between "plugin:" (7 characters) and the bar: "plugin:app|version"
    // has its bar at 10, so substr(7, 3) gives "app".
    ++per_plugin[command.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_TRUE(grants[0].local);
    // Only the opener's commands carry a scope, and the scope test below relies on theirs being
    // set.
    EXPECT_EQ(grants[0].scope.has_value(), command.starts_with("plugin:opener|")) << command;
  }
  // The counts add up to the 93 commands above, so a command moved between plug-ins shows here
  // though the total stays.
  const std::map<std::string, int> expected{{"app", 5},    {"event", 4},     {"image", 5},    {"menu", 22},
                                            {"opener", 2}, {"path", 8},      {"process", 1},  {"resources", 1},
                                            {"tray", 11},  {"updater", 4},   {"webview", 4},  {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(PagePermissions, RefusedCommandsAreAbsent) {
  auto table = page_permissions();
  // Apart from log, the plug-ins listed here do have other grants, which shows that access is
  // given per command: app|version is present while app|show is not.
  for (const char* absent : {"plugin:app|show", "plugin:app|hide", "plugin:process|exit", "plugin:log|log",
                             "plugin:opener|reveal_item_in_dir", "plugin:window|set_title", "plugin:window|close",
                             "plugin:window|show", "plugin:webview|create_webview"}) {
    EXPECT_EQ(table.count(absent), 0u) << absent;
  }
  for (const char* present : {"plugin:app|version", "plugin:process|restart", "plugin:window|title",
                              "plugin:event|listen", "plugin:updater|check", "plugin:resources|close"}) {
    EXPECT_EQ(table.count(present), 1u) << present;
  }
}

TEST(PagePermissions, OpenerScopes) {
  auto table = page_permissions();
  const std::string agreement = std::string("https://") + build::kAgreementHost + "/*";
  auto url = *table.at("plugin:opener|open_url").at(0).scope;
  // The doubled braces make each entry an object with one key; a single pair would become an array
  // of two strings in this JSON library.
  EXPECT_EQ(url, (shell::Json{{"allow", {{{"url", agreement}}, {{"url", "https://*"}}, {{"url", "http://*"}}}},
                              {"deny", shell::Json::array()}}));
  auto path = *table.at("plugin:opener|open_path").at(0).scope;
  EXPECT_EQ(path, (shell::Json{{"allow",
                                {{{"path", agreement}},
                                 {{"path", "https://*"}},
                                 {{"path", "$RUNTIME"}},
                                 {{"path", "$APPDATA"}},
                                 {{"path", "$RESOURCE"}}}},
                               {"deny", shell::Json::array()}}));
}

TEST(AppConfig, IdentityWindowAndPlugInSettings) {
  auto config = build_app_config();
  EXPECT_EQ(config.product_name, "Tessarine");
  EXPECT_EQ(config.version, build::kVersion) << "the version of project() in CMakeLists.txt";
  EXPECT_EQ(config.identifier, "com.velkor.brenthaven.launcher");
  EXPECT_TRUE(config.global_bridge);
  EXPECT_FALSE(config.automation);
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tessarine新启动器");
  EXPECT_EQ(w.width, 1080);
  EXPECT_EQ(w.height, 640);
  EXPECT_EQ(w.min_width, 1080);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.center);

  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.at("active"), true);
  EXPECT_EQ(updater.at("dangerousInsecureTransportProtocol"), true);
  EXPECT_EQ(updater.at("endpoints"), shell::Json::array({build::kUpdateEndpoint}));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows"), (shell::Json{{"installMode", "passive"}}));
  EXPECT_EQ(config.plugins.size(), 1u);

  ASSERT_TRUE(config.default_window_icon.has_value());
  EXPECT_EQ(config.default_window_icon->width, 256u);
  EXPECT_EQ(config.default_window_icon->height, 256u);
  // Four bytes a pixel: 256 * 256 * 4 = 262144.
  EXPECT_EQ(config.default_window_icon->rgba.size(), 262144u);

  EXPECT_FALSE(config.assets.empty());
  // Strictly ascending keys also rule out duplicates; starting at 1 keeps i - 1 in range.
  for (std::size_t i = 1; i < config.assets.size(); ++i) EXPECT_LT(config.assets[i - 1].key, config.assets[i].key);
}
