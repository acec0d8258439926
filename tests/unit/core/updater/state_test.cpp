/*
 * Checks the updater's version parser, the JSON text of its update record, the download state and
 * the function switches. The download state and the switches are process-wide, so a test that
 * changes them puts them back to 0 or empty at its end for whatever runs next. The state value
 * also feeds the JSON record, which is why the record test sets it before it serializes.
 */
#include "app/feature_switches.hpp"
#include "app/updater/state.hpp"

#include <gtest/gtest.h>

using namespace launcher;

TEST(UpdaterState, ParseVersion) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"1.2", Version{1, 2, 0}},
      {"7", Version{7, 0, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1.2.3.x", Version{1, 2, 3}},
      {"-1.+2.3", Version{-1, 2, 3}},
      {"2147483647.-2147483648.0", Version{2147483647, -2147483648, 0}},
      {"", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.", std::nullopt},
      {"+.1", std::nullopt},
      {"2147483648", std::nullopt},
      {"1.a", std::nullopt},
  };
  // Missing parts become 0 and parts after the third are not looked at, so "1.2.3.x" parses while
  // "1.2.3\n" fails: its newline belongs to the third part. Each part must fit a signed 32-bit
  // integer.
  for (const auto& c : cases) {
    auto got = parse_version(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_FALSE(got.error().text.empty());
    }
  }
  EXPECT_EQ(parse_version("").error().text, "cannot parse integer from empty string");
  EXPECT_EQ(parse_version("1.x").error().text, "invalid digit found in string");
  EXPECT_EQ(parse_version("99999999999").error().text, "number too large to fit in target type");
  EXPECT_EQ(parse_version("-99999999999").error().text, "number too small to fit in target type");
}

TEST(UpdaterState, RecordTextAndLogForm) {
  AppUpdateInfo fresh;
  DOWNLOAD_STATE = 0;
  EXPECT_EQ(serialize_app_update_info(fresh),
            R"({"total_size":0,"update_state":0,"game":"","version":{"main":0,"sub":0,"res_version":0},"state":0})");
  // The size is the largest unsigned 64-bit value, which a signed or floating point path would
  // garble. The folder, the address and the request flag are set to show that they stay out of the
  // text.
  AppUpdateInfo info;
  info.total_size = 18446744073709551615ull;
  info.update_state = 2;
  info.game = "brent\"haven";
  info.version = {1, -2, 3};
  info.games_dir = "/games";
  info.base_url = "http://h/PC";
  info.update_requested = true;
  DOWNLOAD_STATE = 5;
  EXPECT_EQ(serialize_app_update_info(info),
            R"({"total_size":18446744073709551615,"update_state":2,"game":"brent\"haven","version":{"main":1,"sub":-2,"res_version":3},"state":5})");
  DOWNLOAD_STATE = 0;
  EXPECT_EQ(fmt_version_debug({1, 2, 3}), "Version { main: 1, sub: 2, res_version: 3 }");
  // Without an application handle the event goes nowhere and nothing fails.
  emit_game_update_info(info);
}

TEST(UpdaterState, TheDownloadStatePausesTheDownloadsOnlyWhileItIsOne) {
  // The page's command and a plain store both reach the switch the downloads wait on.
  const auto paused = DOWNLOAD_STATE.paused();
  struct Step {
    bool through_command;
    std::int32_t state;
    bool paused;
  } steps[] = {{true, 1, true}, {true, 0, false}, {false, 1, true}, {false, 2, false}, {true, 1, true}, {true, -1, false}};
  // Both routes must keep the number and the pause switch in step. Only exactly 1 pauses: 2 and -1
  // are stored as given but leave the switch off.
  for (const auto& s : steps) {
    if (s.through_command) {
      set_download_state(s.state);
    } else {
      DOWNLOAD_STATE = s.state;
    }
    EXPECT_EQ(DOWNLOAD_STATE.load(), s.state);
    EXPECT_EQ(paused->is_on(), s.paused) << s.state;
  }
  DOWNLOAD_STATE = 0;
}

TEST(FuncSwitches, ReplacedAsAWhole) {
  EXPECT_TRUE(func_switches().empty());
  replace_func_switches({"qr", "sms"});
  EXPECT_EQ(func_switches(), (std::vector<std::string>{"qr", "sms"}));
  replace_func_switches({});
  EXPECT_TRUE(func_switches().empty());
}
