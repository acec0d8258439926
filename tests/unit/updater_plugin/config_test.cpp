/*
 * Checks how the plugins.updater section becomes a usable configuration. read_config turns the
 * JSON into a value or a reader's error, load_config adds the rule on plain http and names the
 * section in its errors, and the plugin's init leaves the loaded settings where updater_state
 * returns them. The cases feed hand-made sections and the launcher's own built-in one through
 * these steps. The last test reads the state only after a successful init, since it is that call
 * which fills it.
 */
#include "app/app_config.hpp"
#include "updater_plugin/lib.hpp"

#include <gtest/gtest.h>

using namespace updater_plugin;
using shell::Json;

namespace {
// The public key is required, so cases about other fields include this one to leave a single cause
// for an error.
const std::string kKey = "dW50cnVzdGVk";
}

// Pins the built-in settings, so a change to them has to be made here too.
TEST(UpdaterConfig, TheBuildsSectionReads) {
  auto config = load_config(launcher::updater_settings());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->dangerous_insecure_transport_protocol);
  EXPECT_EQ(config->endpoints.size(), 1u);
  EXPECT_EQ(config->pubkey.size(), 152u);
  ASSERT_TRUE(config->windows.has_value());
  EXPECT_EQ(config->windows->install_mode, InstallMode::Passive);
  EXPECT_TRUE(config->windows->installer_args.empty());
}

TEST(UpdaterConfig, ReadsAliasesDefaultsAndTheArrayForm) {
  // Names with hyphens are read like the camel-case ones, unknown names such as somethingElse are
  // passed over, and absent endpoints give an empty list.
  auto a = read_config(Json{{"dangerous-insecure-transport-protocol", true},
                            {"pubkey", kKey},
                            {"windows", {{"install-mode", "quiet"}, {"installer-args", {"/S"}}}},
                            {"active", false},
                            {"somethingElse", {1, 2}}});
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_TRUE(a->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(a->endpoints.empty());
  EXPECT_EQ(a->windows, (WindowsConfig{{"/S"}, InstallMode::Quiet}));

  // Null means no Windows settings at all, whereas an empty object gives settings with their
  // defaults, passive mode among them.
  auto b = read_config(Json{{"pubkey", kKey}, {"windows", nullptr}});
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(b->windows.has_value());

  auto c = read_config(Json{{"pubkey", kKey}, {"windows", Json::object()}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->windows, (WindowsConfig{{}, InstallMode::Passive}));

  // The array form goes by position: flag, endpoints, key, Windows settings, the last again an
  // array of arguments and mode.
  auto d = read_config(Json::array({false, Json::array({"https://u.example/x.json"}), kKey, Json::array({Json::array(), "basicUi"})}));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->endpoints, std::vector<std::string>{"https://u.example/x.json"});
  EXPECT_EQ(d->windows->install_mode, InstallMode::BasicUi);

  // A mode may also be written as an object with the mode's name as its one key and null as its
  // value.
  auto e = read_config(Json{{"pubkey", kKey}, {"windows", {{"installMode", {{"passive", nullptr}}}}}});
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->windows->install_mode, InstallMode::Passive);
}

TEST(UpdaterConfig, ReaderErrors) {
  // The two spellings of a name are one field, so giving both is a duplicate even with equal
  // values, reported under the camel-case name. Mode names are matched with their case, and the
  // array form needs exactly four elements.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"endpoints", Json::array()}}, "missing field `pubkey`"},
      {Json{{"pubkey", kKey}, {"windows", {{"installMode", "Passive"}}}},
       "unknown variant `Passive`, expected one of `basicUi`, `quiet`, `passive`"},
      {Json{{"pubkey", kKey}, {"windows", {{"installMode", "quiet"}, {"install-mode", "quiet"}}}},
       "duplicate field `installMode`"},
      {Json{{"pubkey", kKey}, {"dangerousInsecureTransportProtocol", true}, {"dangerous-insecure-transport-protocol", true}},
       "duplicate field `dangerousInsecureTransportProtocol`"},
      {Json::array({true, Json::array(), kKey}), "invalid length 3, expected struct Config with 4 elements"},
      {Json::array({true, Json::array(), kKey, nullptr, 1}), "invalid length 5, expected struct Config with 4 elements"},
      {Json("text"), "invalid type: string \"text\", expected struct Config"},
      {Json(nullptr), "invalid type: null, expected struct Config"},
      {Json{{"pubkey", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"pubkey", kKey}, {"dangerousInsecureTransportProtocol", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {Json{{"pubkey", kKey}, {"endpoints", "https://u.example/"}},
       "invalid type: string \"https://u.example/\", expected a sequence"},
      {Json{{"pubkey", kKey}, {"windows", Json::array({Json::array(), "quiet", 1})}},
       "invalid length 3, expected struct WindowsConfig with 2 elements"},
  };
  for (const auto& [section, error] : cases) {
    SCOPED_TRACE(section.dump());
    auto r = read_config(section);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, error);
  }
  // An endpoint is read as the HTTP client reads it: no slashes after the
  // scheme is no address (never plain http to the host "https").
  for (std::string odd : {"not a url", "https:443/u.json", "HTTPS:u.example/a.json"}) {
    auto bad_url = read_config(Json{{"pubkey", kKey}, {"endpoints", {odd}}});
    ASSERT_FALSE(bad_url.has_value()) << odd;
    EXPECT_TRUE(bad_url.error().text.starts_with("invalid value: string \"" + odd + "\", expected ")) << bad_url.error();
  }
}

TEST(UpdaterConfig, PlainHttpEndpointNeedsTheInsecureFlag) {
  // One http address among the endpoints is enough to refuse the section.
  Json section{{"pubkey", kKey}, {"endpoints", {"https://u.example/a.json", "http://u.example/b.json"}}};
  auto refused = load_config(section);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("plugins.updater"), std::string::npos);
  EXPECT_TRUE(refused.error().text.ends_with(": The configured updater endpoint must use a secure protocol like `https`."))
      << refused.error();

  // The same section loads once the flag is set, so the flag alone decided.
  section["dangerousInsecureTransportProtocol"] = true;
  EXPECT_TRUE(load_config(section).has_value());

  auto missing = load_config(Json{{"endpoints", Json::array()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.ends_with(": missing field `pubkey`"));
}

TEST(UpdaterPlugin, HandlesItsFourCommandsOnly) {
  auto plugin = updater_plugin_initialize();
  EXPECT_EQ(plugin.name, "updater");
  EXPECT_NE(plugin.page_script.find("plugin:updater|check"), std::string::npos);
  // Command names are matched with their case, and a false result says that the command is not
  // this plugin's.
  for (const char* name : {"Check", "CHECK", "downloadAndInstall", "close", ""}) {
    shell::Invoke other;
    other.command = name;
    EXPECT_FALSE(plugin.invoke(other)) << name;
  }
}

TEST(UpdaterPlugin, InitialisationFailsNamingItsSection) {
  auto plugin = updater_plugin_initialize();
  auto refused = plugin.init(shell::AppHandle(), Json{{"endpoints", {"https://u.example/x.json"}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "invalid configuration of plugins.updater: missing field `pubkey`");
  // The failed init above does not spoil the plugin: a second one with good settings succeeds and
  // leaves them in updater_state.
  EXPECT_TRUE(plugin.init(shell::AppHandle(), launcher::updater_settings()).has_value());
  ASSERT_TRUE(updater_state().has_value());
  EXPECT_EQ(updater_state()->config.pubkey, std::string(launcher::updater_settings()["pubkey"]));
}
