// The player's words for the updater's failures, from the translations file
// the installer puts beside the launcher: every kind has a key and a text of
// its own, the texts of a failure to write name the folder, and a run's
// failures show the one that matters most.
#include "app/updater/failure_words.hpp"

#include "app/translations.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace launcher;

namespace {

// The program works in a folder holding the installed translations, before
// anything reads them.
const bool kInstalled = [] {
  auto& dir = testing_support::working_folder();
  std::filesystem::copy_file(LAUNCHER_SOURCE_DIR "/install/zh_CN.json", dir.path() / "zh_CN.json");
  return true;
}();

constexpr char kFolder[] = "/home/player/Games/brenthaven";

}  // namespace

TEST(FailureWords, EveryKindHasTheKeyOfItsFailureAndATextOfItsOwn) {
  struct Case {
    ErrorKind kind;
    const char* key;
  } cases[] = {
      {ErrorKind::Connect, "connect"},          {ErrorKind::Reset, "connect"},
      {ErrorKind::Closed, "connect"},           {ErrorKind::TimedOut, "too_slow"},
      {ErrorKind::Tls, "tls"},                  {ErrorKind::BadList, "list_unreadable"},
      {ErrorKind::BadVersion, "version_unreadable"}, {ErrorKind::NoSpace, "no_space"},
      {ErrorKind::AccessDenied, "cannot_write"}, {ErrorKind::Write, "cannot_write"},
      {ErrorKind::HttpStatus, "server_error"},  {ErrorKind::DigestMismatch, "broken_file"},
      {ErrorKind::Other, "other"},              {ErrorKind::Cancelled, "other"},
      {ErrorKind::NotFound, "other"},           {ErrorKind::TooLarge, "other"},
  };
  std::set<std::string> texts_of_keys;
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(failure_key(c.kind), c.key);
    const auto words = failure_words(c.kind, kFolder);
    EXPECT_TRUE(has_translation(std::string("updater.") + c.key)) << "the installed file has the key";
    EXPECT_EQ(words.find('{'), std::string::npos) << words;
    // The folder is named where it cannot be written; the rest is Chinese,
    // no engine's words.
    auto rest = words;
    const auto at = rest.find(kFolder);
    EXPECT_EQ(at != std::string::npos, is_write_failure(c.kind)) << words;
    if (at != std::string::npos) rest.erase(at, std::string(kFolder).size());
    EXPECT_EQ(rest.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << words;
    if (keys.insert(c.key).second) texts_of_keys.insert(failure_words(c.kind));
  }
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(texts_of_keys.size(), keys.size()) << "no two failures read alike";
}

TEST(FailureWords, ARunShowsAWriteFailureFirstThenTheMostCommonFailure) {
  using K = ErrorKind;
  struct Case {
    const char* what;
    std::vector<K> kinds;
    K first;
  } cases[] = {
      {"none", {}, K::Other},
      {"one", {K::DigestMismatch}, K::DigestMismatch},
      {"no space before everything", {K::Connect, K::Connect, K::AccessDenied, K::NoSpace}, K::NoSpace},
      {"a refused write before the network", {K::Connect, K::Connect, K::AccessDenied}, K::AccessDenied},
      {"any write failure before the network", {K::HttpStatus, K::Write}, K::Write},
      {"the most common key", {K::HttpStatus, K::Connect, K::Reset, K::Closed, K::HttpStatus}, K::Connect},
      {"as often: the first met", {K::TimedOut, K::DigestMismatch, K::DigestMismatch, K::TimedOut}, K::TimedOut},
  };
  for (const auto& c : cases) EXPECT_EQ(first_failure(c.kinds), c.first) << c.what;
}

TEST(FailureWords, ARunsTextCountsTheFilesUnlessTheFolderCannotBeWritten) {
  EXPECT_EQ(download_failure_words(3, ErrorKind::Connect, kFolder),
            "共 3 个文件下载失败，" + failure_words(ErrorKind::Connect));
  EXPECT_EQ(download_failure_words(1, ErrorKind::NoSpace, kFolder), failure_words(ErrorKind::NoSpace, kFolder));
  EXPECT_EQ(download_failure_words(7, ErrorKind::AccessDenied, kFolder),
            failure_words(ErrorKind::AccessDenied, kFolder));
}
