// The argument readers of page calls and the responder's one-answer rule.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using shell::Invoke;
using shell::Json;

// Takes the arguments as JSON text, not as a built value, so that the spelling of a number reaches
// the readers: 1, 1.0 and 1e2 are different cases below. IntegerReader looks for the default
// command name in its error texts, so the two must change together.
Invoke call_with(std::string_view args_json, std::string command = "set_download_state") {
  Invoke call;
  call.command = std::move(command);
  call.args = Json::parse(args_json);
  return call;
}

struct IntCase {
  const char* args;
  std::optional<std::int32_t> value;   // nothing: refused
};

TEST(ShellArgs, IntegerReader) {
  // Both ends of the 32-bit range are accepted and one step past either is refused.
  // 18446744073709551615 has all 64 bits set, so a reader that merely cut it to 32 bits would
  // return -1. A fraction or exponent is refused even where the value is whole, as in 1.0 and 1e2,
  // and the key must match in case.
  const IntCase cases[] = {
      {R"({"state": 7})", 7},
      {R"({"state": -1})", -1},
      {R"({"state": 0})", 0},
      {R"({"state": 2147483647})", std::numeric_limits<std::int32_t>::max()},
      {R"({"state": -2147483648})", std::numeric_limits<std::int32_t>::min()},
      {R"({"state": 2147483648})", std::nullopt},
      {R"({"state": -2147483649})", std::nullopt},
      {R"({"state": 18446744073709551615})", std::nullopt},
      {R"({"state": 1.0})", std::nullopt},
      {R"({"state": 1.5})", std::nullopt},
      {R"({"state": 1e2})", std::nullopt},
      {R"({"state": "1"})", std::nullopt},
      {R"({"state": null})", std::nullopt},
      {R"({"state": true})", std::nullopt},
      {R"({"State": 1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = shell::arg_int(call_with(c.args), "state");
    if (c.value) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.args;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
      // value to print.
      ASSERT_FALSE(r) << c.args << " was read as " << *r;
      EXPECT_NE(r.error().text.find("`state`"), std::string::npos) << r.error();
      EXPECT_NE(r.error().text.find("`set_download_state`"), std::string::npos) << r.error();
    }
  }
}

TEST(ShellArgs, TextBytesBoolAndJson) {
  // One call serves every reader, under a command other than the helper's default, so the error
  // check below shows that the name is taken from the call.
  auto call = call_with(
      R"({"s": "启动器 \"q\"", "empty": "", "n": null, "num": 3, "bytes": [0, 1, 255], "big": [256],)"
      R"( "neg": [-1], "frac": [1.5], "notlist": "abc", "b": false, "obj": {"a": 1}})",
      "write_binary_file");

  EXPECT_EQ(shell::arg_text(call, "s").value(), "启动器 \"q\"");
  EXPECT_EQ(shell::arg_text(call, "empty").value(), "");
  // Null is a wrong type for text, while the empty string above is a valid value.
  EXPECT_FALSE(shell::arg_text(call, "n"));
  EXPECT_FALSE(shell::arg_text(call, "num"));
  auto missing = shell::arg_text(call, "path");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("`path`"), std::string::npos);
  EXPECT_NE(missing.error().text.find("`write_binary_file`"), std::string::npos);

  // Each element must be a whole number from 0 to 255. One bad element refuses the list: 256 must
  // not wrap to 0, -1 must not become 255, and 1.5 must not be cut to 1.
  EXPECT_EQ(shell::arg_bytes(call, "bytes").value(), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_FALSE(shell::arg_bytes(call, "big"));
  EXPECT_FALSE(shell::arg_bytes(call, "neg"));
  EXPECT_FALSE(shell::arg_bytes(call, "frac"));
  EXPECT_FALSE(shell::arg_bytes(call, "notlist"));
  EXPECT_FALSE(shell::arg_bytes(call, "n"));

  // Compares the held value, because the result itself tests as true whenever reading succeeded,
  // even when it read false.
  EXPECT_EQ(shell::arg_bool(call, "b").value(), false);
  EXPECT_FALSE(shell::arg_bool(call, "num"));

  EXPECT_EQ(shell::arg_json(call, "obj").value(), Json({{"a", 1}}));
  EXPECT_EQ(shell::arg_json(call, "n").value(), nullptr);   // present, even as null
  EXPECT_FALSE(shell::arg_json(call, "absent"));
  // Here null counts the same as a missing key, so a caller that must tell the two apart needs
  // arg_json.
  EXPECT_FALSE(shell::arg_optional(call, "n"));
  EXPECT_FALSE(shell::arg_optional(call, "absent"));
  EXPECT_EQ(shell::arg_optional(call, "num"), Json(3));

  // Arguments that are not an object at all.
  Invoke list = call;
  list.args = Json::array({1});
  EXPECT_FALSE(shell::arg_text(list, "s"));
}

TEST(ShellArgs, ChannelReference) {
  auto call = call_with(R"({"ok": "__CHANNEL__:42", "bad": "CHANNEL:1", "noid": "__CHANNEL__:", )"
                        R"("junk": "__CHANNEL__:4x", "big": "__CHANNEL__:4294967296", "num": 42})",
                        "download");
  auto ok = shell::arg_channel(call, "ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id(), 42u);
  EXPECT_NE(shell::arg_channel(call, "bad").error().text.find("invalid channel string"), std::string::npos);
  // The prefix is right in these three, so the error must be about the number: nothing after the
  // colon, a trailing letter, and 4294967296, which is one more than 32 unsigned bits can hold.
  for (auto key : {"noid", "junk", "big"})
    EXPECT_NE(shell::arg_channel(call, key).error().text.find("invalid channel ID"), std::string::npos) << key;
  EXPECT_FALSE(shell::arg_channel(call, "num"));
}

TEST(ShellResponder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, Json>> replies;
  {
    shell::Responder r([&](bool ok, Json v) { replies.emplace_back(ok, std::move(v)); });
    // Copies share one answer. The resolve through this copy makes r answered too, so the later
    // reject and resolve through r add nothing.
    shell::Responder copy = r;
    copy.resolve(1);
    r.reject("late");
    r.resolve(2);
    EXPECT_TRUE(r.answered());
  }
  // Counted after the block, so this also shows that dropping an answered responder sends no
  // rejection.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].first);
  EXPECT_EQ(replies[0].second, 1);

  replies.clear();
  {
    // The second argument becomes the rejection value if the last copy goes away unanswered. The
    // callback holds replies by reference, so replies is declared outside the block and outlives
    // them all.
    shell::Responder r([&](bool ok, Json v) { replies.emplace_back(ok, std::move(v)); }, "dropped: x");
    shell::Responder copy = r;
    { shell::Responder third = copy; }
    EXPECT_TRUE(replies.empty());   // copies are still alive
    EXPECT_FALSE(r.answered());
  }
  // Three responders shared this call, yet their end gives one rejection.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].first);
  EXPECT_EQ(replies[0].second, "dropped: x");
}

}  // namespace
