#include "app/config.hpp"
#include "app/service_addresses.hpp"
#include "base/log.hpp"
#include "launcher/build_settings.hpp"
#include "support/start_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace launcher;
namespace fs = std::filesystem;

namespace {

struct LineCase {
  const char* name;
  std::vector<std::string> args;   // after the program's path
  std::string patch_url;           // what get_patch_url answers afterwards
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the reader with the log started into a temporary folder and answers the log's text.
std::string apply_and_log(std::vector<std::string> args) {
  auto dir = fs::temp_directory_path() / ("launcher-config-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  log::Settings s;
  s.folder = dir;
  s.to_stdout = false;
  EXPECT_TRUE(log::start(s).has_value());
  args.insert(args.begin(), "/opt/launcher/launcher");
  apply_command_line(args);
  log::stop();
  auto text = read_all(dir / "console.log");
  fs::remove_all(dir);
  return text;
}

}  // namespace

TEST(CommandLine, TestModeAndPatchUrl) {
  const std::string def = build::kPatchUrl;
  const LineCase cases[] = {
      {"nothing", {}, def},
      {"test mode alone", {"start_mode=test"}, def},
      {"patch_url without test mode", {"patch_url=http://127.0.0.1:8080/p"}, def},
      {"valid override", {"start_mode=test", "patch_url=http://127.0.0.1:8080/p"}, "http://127.0.0.1:8080/p"},
      {"order does not matter", {"patch_url=https://a.example/x", "start_mode=test"}, "https://a.example/x"},
      {"blanks around key and value", {" start_mode = test ", "patch_url =  https://b.example/  "}, "https://b.example/"},
      {"value TEST is no test mode", {"start_mode=TEST", "patch_url=https://b.example/"}, def},
      {"key case matters", {"Start_Mode=test", "patch_url=https://b.example/"}, def},
      {"test mode stays on", {"start_mode=test", "start_mode=prod", "patch_url=https://c.example/"}, "https://c.example/"},
      {"last patch_url wins", {"start_mode=test", "patch_url=https://d.example/1", "patch_url=https://d.example/2"},
       "https://d.example/2"},
      {"capital scheme kept as read", {"start_mode=test", "patch_url=HTTPS://E.example/P"}, "HTTPS://E.example/P"},
      {"ftp is refused", {"start_mode=test", "patch_url=ftp://f.example/"}, def},
      {"no host", {"start_mode=test", "patch_url=http://"}, def},
      {"relative", {"start_mode=test", "patch_url=/pc_launcher/index.php"}, def},
      {"split at the first =", {"start_mode=test", "patch_url=http://g.example/?a=b"}, "http://g.example/?a=b"},
      {"arguments without = and the automation flag", {"--automation", "velkorgame://launchgame/1", "start_mode=test",
                                                        "patch_url=http://h.example"},
       "http://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply_start_options(testing_support::start_options());
    auto args = c.args;
    args.insert(args.begin(), "/opt/launcher/launcher");
    apply_command_line(args);
    EXPECT_EQ(get_patch_url(), c.patch_url);
  }
  apply_start_options(testing_support::start_options());
}

TEST(CommandLine, AutomationFlagIsReadAlone) {
  EXPECT_TRUE(apply_command_line({"launcher", "--automation"}).automation);
  EXPECT_FALSE(apply_command_line({"launcher", "--automation=1", "automation"}).automation);
}

TEST(CommandLine, PatchUrlValueSplitsAtTheFirstEquals) {
  apply_start_options(testing_support::start_options());
  auto line = apply_command_line({"launcher", "patch_url=a=b"});
  EXPECT_EQ(line.patch_url, "a=b");
  EXPECT_FALSE(line.test_mode);
}

TEST(CommandLine, LogTextsOfTheThreeTestModeOutcomes) {
  const std::string def = build::kPatchUrl;
  apply_start_options(testing_support::start_options());
  auto missing = apply_and_log({"start_mode=test"});
  EXPECT_NE(missing.find("[launcher_lib::config][WARN] 测试模式已启用,但未提供 patch_url 参数\n"), std::string::npos);
  EXPECT_NE(missing.find("[launcher_lib::config][WARN] 将使用默认的 patch_url: " + def + "\n"), std::string::npos);

  apply_start_options(testing_support::start_options());
  auto valid = apply_and_log({"start_mode=test", "patch_url=http://127.0.0.1:1/x"});
  EXPECT_NE(valid.find("[launcher_lib::config][INFO] 测试模式已启用, patch_url: http://127.0.0.1:1/x\n"),
            std::string::npos);

  apply_start_options(testing_support::start_options());
  auto invalid = apply_and_log({"start_mode=test", "patch_url=ftp://x.example/"});
  auto a = invalid.find("[launcher_lib::config][ERROR] 测试模式已启用,但提供的 patch_url 无效: ftp://x.example/ at app\\config.cpp :");
  auto b = invalid.find("[launcher_lib::config][ERROR] URL 必须使用 http 或 https 协议,且包含有效的主机名 at app\\config.cpp :");
  auto w = invalid.find("[launcher_lib::config][WARN] 将使用默认的 patch_url: " + def + "\n");
  EXPECT_NE(a, std::string::npos) << invalid;
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(w, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, w);
  apply_start_options(testing_support::start_options());
}

TEST(ServiceUrl, AbsoluteHttpOrHttpsWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com", true},
      {"https://example.com/pc_launcher/index.php?x=1#f", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:9/", true},
      {"http://user:pw@example.com/", true},
      {"http:example.com", false},          // no slashes: the HTTP client reads no address
      {"https:443", false},
      {"HTTPS:443/x", false},
      {"https:/example.com/x", true},       // one slash is enough for it
      {"http://127.0.0.1\\@evil.example/", true},   // an address, of the host evil.example
      {"http://例子.测试/", true},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"mailto:a@example.com", false},
      {"example.com", false},
      {"//example.com/x", false},
      {"http://", false},
      {"http:///x", true},                  // extra slashes are skipped: the host is x
      {"http://user@/x", false},
      {"http://exa mple.com/", false},
      {"http://example.com:65536/", false},
      {"http://example.com:8o/", false},
      {"http://256.1.1.1/", true},          // names to the HTTP client, looked up as such
      {"http://1.2.3.4.5/", true},
      {"http://[::1/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://a%25b.example/", true},
      {"", false},
  };
  for (const auto& [url, valid] : cases) {
    EXPECT_EQ(is_valid_service_url(url), valid) << url;
  }
}

TEST(RequestUrl, BaseThenPathThenEncodedPairsInOrder) {
  apply_start_options(testing_support::start_options());
  set_account_base_url("https://acc.example");
  EXPECT_EQ(build_request_url("/LoginV17/unified", {}), "https://acc.example/LoginV17/unified");
  EXPECT_EQ(build_request_url("/x", {{"b", "2"}, {"a", "1&c=3"}}), "https://acc.example/x?b=2&a=1%26c%3D3");
  EXPECT_EQ(build_request_url("/x", {{"k", "A-Za-z09-._~"}, {"k", " +/?%"}}),
            "https://acc.example/x?k=A-Za-z09-._~&k=%20%2B%2F%3F%25");
  EXPECT_EQ(build_request_url("/x", {{"名", "账号 1"}, {"", ""}}),
            "https://acc.example/x?%E5%90%8D=%E8%B4%A6%E5%8F%B7%201&=");
  // No separator is added or removed between base and path.
  set_account_base_url("https://acc.example/");
  EXPECT_EQ(build_request_url("/p", {}), "https://acc.example//p");
  EXPECT_EQ(build_request_url("p", {{"k", "v"}}), "https://acc.example/p?k=v");
  apply_start_options(testing_support::start_options());
}

TEST(AddressHolders, DefaultsAndReplacement) {
  apply_start_options(testing_support::start_options());
  EXPECT_EQ(get_game_base_url(), build::kGameUrl);
  EXPECT_EQ(get_report_url(), build::kReportUrl);
  set_game_base_url("");
  EXPECT_EQ(get_game_base_url(), "");
  set_report_url("");
  EXPECT_EQ(get_report_url(), "");
  apply_start_options(testing_support::start_options());
}
