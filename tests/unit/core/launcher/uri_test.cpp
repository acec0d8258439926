/*
 * Checks how a launch link becomes a game id with extra arguments, and how such a request becomes
 * pending entries. Two tables drive parse_launch_uri: accepted links compare the id and the
 * argument list, refused links compare the complete error text. pending_entries is tested on
 * requests built by hand, so its result does not depend on the parser.
 */
#include "app/launcher/uri.hpp"

#include <gtest/gtest.h>

using namespace launcher;

namespace {
// Expected when the scheme is right but the path does not begin with exactly "launchgame/". The
// "/" has to come before the query: "launchgame?x=1/2" gets this error too.
const std::string kPathError = "URI 路径格式错误，应为: velkorgame://launchgame/<游戏ID>";
}

TEST(LaunchUri, ReadsIdAndExtraArguments) {
  struct Case {
    const char* uri;
    std::uint32_t id;
    std::vector<std::string> args;
  } cases[] = {
      {"velkorgame://launchgame/1000001", 1000001, {}},
      {"velkorgame://launchgame/12?a=1&b=2", 12, {"a=1", "b=2"}},
      {"velkorgame://launchgame/1000001?a=1&&b=2", 1000001, {"a=1", "b=2"}},
      {"velkorgame://launchgame/7?&x=%41&", 7, {"x=%41"}},      // kept as written, empty pieces dropped
      {"velkorgame://launchgame/7?", 7, {}},
      {"velkorgame://launchgame/+1000001", 1000001, {}},
      {"velkorgame://launchgame/007/", 7, {}},                   // a trailing "/" and further pieces are ignored
      {"velkorgame://launchgame/5/extra/x?k", 5, {"k"}},
      {"velkorgame://launchgame/4294967295", 4294967295u, {}},
      {"velkorgame://launchgame/0?a/b?c", 0, {"a/b?c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = parse_launch_uri(c.uri);
    // A refused link stops the test here, because the lines below read the request out of the
    // result.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->game_id, c.id);
    EXPECT_EQ(r->ext_args, c.args);
  }
}

TEST(LaunchUri, ErrorTexts) {
  // The refusals come in three stages: scheme, path, id. The id text ends at the next "/" or "?",
  // so "1x?a=1" is reported as "1x". 4294967296 is one more than std::uint32_t holds and is
  // refused, not wrapped to 0.
  const std::pair<const char*, std::string> cases[] = {
      {"VELKORGAME://launchgame/1", "无效的 URI 格式"},
      {"https://launchgame/1", "无效的 URI 格式"},
      {"velkorgame:/launchgame/1", "无效的 URI 格式"},
      {"", "无效的 URI 格式"},
      {"velkorgame://", kPathError},
      {"velkorgame://launchgame", kPathError},
      {"velkorgame://launchgame?x=1/2", kPathError},
      {"velkorgame://open/1000001", kPathError},
      {"velkorgame://LaunchGame/1", kPathError},
      {"velkorgame://launchgame/", "无效的游戏ID格式: "},
      {"velkorgame://launchgame/abc", "无效的游戏ID格式: abc"},
      {"velkorgame://launchgame/+", "无效的游戏ID格式: +"},
      {"velkorgame://launchgame/++1", "无效的游戏ID格式: ++1"},
      {"velkorgame://launchgame/-1", "无效的游戏ID格式: -1"},
      {"velkorgame://launchgame/ 1", "无效的游戏ID格式:  1"},
      {"velkorgame://launchgame/4294967296", "无效的游戏ID格式: 4294967296"},
      {"velkorgame://launchgame/99999999999999999999", "无效的游戏ID格式: 99999999999999999999"},
      {"velkorgame://launchgame/1x?a=1", "无效的游戏ID格式: 1x"},
  };
  for (const auto& [uri, error] : cases) {
    SCOPED_TRACE(uri);
    auto r = parse_launch_uri(uri);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, error);
  }
}

TEST(LaunchUri, PendingEntriesStartWithTheGameId) {
  EXPECT_EQ(pending_entries(UriLaunchRequest{1000001, {"x=y"}}), (std::vector<std::string>{"game_id=1000001", "x=y"}));
  EXPECT_EQ(pending_entries(UriLaunchRequest{12, {}}), (std::vector<std::string>{"game_id=12"}));
}
