// The restart pipe's messages: how one read is decoded and what it asks for.
#include "app/launcher/restart.hpp"

#include <gtest/gtest.h>

using namespace launcher;
using Kind = RestartRequest::Kind;

TEST(RestartMessage, DecodedAsUtf8AndTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"restart:1000001", "restart:1000001"},
      {"  \trestart:4321:1000001\r\n", "restart:4321:1000001"},
      {"restart:\xff" "1", "restart:\xEF\xBF\xBD" "1"},         // a stray byte becomes U+FFFD
      {"\xE6\xB8\xB8\xE6", "\xE6\xB8\xB8\xEF\xBF\xBD"},          // a cut sequence at the end too
      {" \r\n ", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_restart_message(bytes), text) << bytes;
}

TEST(RestartMessage, FormsAndTheirWarnings) {
  const struct {
    const char* message;
    RestartRequest request;
  } cases[] = {
      {"restart:4321:1000001", {Kind::WithPid, 4321, 1000001, ""}},
      {"restart:+4321:+7", {Kind::WithPid, 4321, 7, ""}},
      {"restart:0:4294967295:extra:pieces", {Kind::WithPid, 0, 4294967295u, ""}},
      {"restart:1000001", {Kind::AfterExit, 0, 1000001, ""}},
      {"restart:", {Kind::Malformed, 0, 0, "无效的重启消息格式: restart:"}},
      {"restart:x:1", {Kind::Malformed, 0, 0, "无效的进程ID格式: x"}},
      {"restart::1", {Kind::Malformed, 0, 0, "无效的进程ID格式: "}},
      {"restart:4294967296:1", {Kind::Malformed, 0, 0, "无效的进程ID格式: 4294967296"}},
      {"restart:1:", {Kind::Malformed, 0, 0, "无效的游戏ID格式: "}},
      {"restart:1:y", {Kind::Malformed, 0, 0, "无效的游戏ID格式: y"}},
      {"restart:-1", {Kind::Malformed, 0, 0, "无效的游戏ID格式: -1"}},
      {"restart:1 2", {Kind::Malformed, 0, 0, "无效的游戏ID格式: 1 2"}},
      // two messages read together
      {"restart:1000001restart:1000001", {Kind::Malformed, 0, 0, "无效的进程ID格式: 1000001restart"}},
      {"restart:1:1000001restart:1:1000001", {Kind::Malformed, 0, 0, "无效的游戏ID格式: 1000001restart"}},
      {"hello", {}},
      {"Restart:1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_restart_message(c.message), c.request) << c.message;
}
