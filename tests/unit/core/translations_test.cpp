#include "app/translations.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace launcher;
using testing_support::LogCapture;
using testing_support::TempFolder;
using testing_support::write_file;

TEST(Translations, FileRules) {
  struct Case {
    const char* label;
    std::string content;
    TranslationTable expected;
  } cases[] = {
      {"object of texts", R"({"request_failed":"请求失败","auth.name_length":"姓名长度错误"})",
       {{"request_failed", "请求失败"}, {"auth.name_length", "姓名长度错误"}}},
      {"later duplicate wins", R"({"k":"one","k":"two"})", {{"k", "two"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"k\":\"v\"}", {}},
      {"one number spoils all", R"({"k":"v","n":1})", {}},
      {"not an object", R"(["k"])", {}},
      {"trailing data", R"({"k":"v"} {})", {}},
      {"empty file", "", {}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    TempFolder dir;
    write_file(dir.path() / "zh_CN.json", c.content);
    EXPECT_EQ(load_translation_file(dir.file("zh_CN.json")), c.expected) << c.label;
  }
  // Unusable contents are dropped without a word.
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(Translations, AnUnreadableFileIsLoggedAndReported) {
  LogCapture log;
  TempFolder dir;
  EXPECT_TRUE(load_translation_file(dir.file("zh_CN.json")).empty());
  write_file(dir.path() / "bad.json", "{\"k\":\"\xff\"}");
  EXPECT_TRUE(load_translation_file(dir.file("bad.json")).empty());
  auto lines = log.matching("[launcher_lib::translations][ERROR] Failed to read translations file: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("No such file or directory (os error 2) at app\\translations.cpp :"), std::string::npos);
  EXPECT_NE(lines[1].find("not UTF-8"), std::string::npos);
}

// The process's table: this program runs in a folder without "zh_CN.json".
TEST(Translations, WithoutAFileEveryKeyIsItsOwnTextAndTheFailureIsLoggedOnce) {
  TempFolder dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  LogCapture log;
  EXPECT_EQ(translate("request_failed"), "request_failed");
  EXPECT_EQ(translate("launch_fail"), "launch_fail");
  EXPECT_FALSE(has_translation("request_failed"));
  EXPECT_TRUE(translations_table().empty());
  EXPECT_EQ(log.matching("Failed to read translations file").size(), 1u);
  // Loaded once: a file that appears later changes nothing.
  write_file(dir.path() / "zh_CN.json", R"({"request_failed":"请求失败"})");
  EXPECT_EQ(translate("request_failed"), "request_failed");
}

// The file installed beside the launcher gives every key the launcher looks up
// a text of its own.
TEST(Translations, TheInstalledFileTranslatesEveryKey) {
  LogCapture log;
  const auto table = load_translation_file(LAUNCHER_SOURCE_DIR "/install/zh_CN.json");
  for (const char* key : {"request_failed", "empty_credentials", "username_length", "password_length", "idcard_empty",
                          "auth.name_length", "id_card_length", "launch_fail"}) {
    auto it = table.find(key);
    ASSERT_NE(it, table.end()) << key;
    EXPECT_FALSE(it->second.empty()) << key;
    EXPECT_NE(it->second, key);
  }
  // Nothing said of the file (the reports of the tests before may still be
  // logging their failed sends meanwhile).
  EXPECT_TRUE(log.matching("[launcher_lib::translations]").empty()) << log.all();
}
