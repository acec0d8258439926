// Durability of game files: a file is flushed before it is renamed into
// place, a file that could not be flushed goes, and the folders that hold a
// placed name are the file's own up to the game folder.
#include "base/durable.hpp"

#include "support/recorded_disk_steps.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace launcher;
using testing_support::RecordedDiskSteps;
using testing_support::TempFolder;
namespace fs = std::filesystem;

TEST(Durable, TheFoldersThatNameAFileAreItsOwnUpToTheGameFolder) {
  struct Case {
    const char* file;
    const char* top;
    std::vector<std::string> folders;
  } cases[] = {
      {"/g/game/a.bin", "/g/game", {"/g/game"}},
      {"/g/game/data/maps/a.bin", "/g/game", {"/g/game/data/maps", "/g/game/data", "/g/game"}},
      {"game/data/a.bin", "game", {"game/data", "game"}},
      // A file outside the game folder: up to the root, never past it.
      {"/other/a.bin", "/g/game", {"/other", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(folders_naming(c.file, c.top), c.folders);
  }
}

TEST(Durable, TheRealStepsReachTheFilesTheyName) {
  TempFolder dir;
  testing_support::write_file(dir.path() / "a", "bytes");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  EXPECT_TRUE(flush_file(dir.file("a")));
  EXPECT_TRUE(flush_folder(dir.path().string()));
  // A link in the place of a file of the launcher's own is not followed; a
  // game file found in place may be one.
  auto refused = flush_file(dir.file("link"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Write);
  EXPECT_TRUE(flush_file(dir.file("link"), Links::Followed));
  EXPECT_FALSE(flush_file(dir.file("missing")));
  EXPECT_FALSE(flush_folder(dir.file("a")));   // not a folder
  EXPECT_TRUE(flush_folder(dir.file("gone")));  // no names left to keep

  ASSERT_TRUE(place_durably(dir.file("a"), dir.file("b")));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(testing_support::read_file(dir.path() / "b"), "bytes");
}

TEST(Durable, AFileIsFlushedBeforeItsRenameAndAFailedStepStopsWhatFollows) {
  struct Case {
    const char* fail_at;
    std::vector<std::string> steps;
    bool from_stays, placed;
  } cases[] = {
      {"", {"flush file F", "rename F T"}, false, true},
      // Bytes that could not be flushed may be anything: the file goes.
      {"flush file", {"flush file F failed"}, false, false},
      {"rename", {"flush file F", "rename F T failed"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    TempFolder dir;
    const auto from = dir.file("f.part"), to = dir.file("f");
    testing_support::write_file(from, "new");
    testing_support::write_file(to, "old");
    RecordedDiskSteps steps;
    steps.fail_at = c.fail_at;
    auto placed = place_durably(from, to);
    std::vector<std::string> expected;
    for (auto s : c.steps) {
      if (auto at = s.find(" F"); at != std::string::npos) s.replace(at, 2, " " + from);
      if (auto at = s.find(" T"); at != std::string::npos) s.replace(at, 2, " " + to);
      expected.push_back(s);
    }
    EXPECT_EQ(steps.steps(), expected);
    EXPECT_EQ(placed.has_value(), c.placed);
    if (!placed) {
      EXPECT_EQ(placed.error().kind, ErrorKind::NoSpace);
    }
    EXPECT_EQ(fs::exists(from), c.from_stays);
    EXPECT_EQ(testing_support::read_file(to), c.placed ? "new" : "old");
  }
}

TEST(Durable, TheFirstFolderThatCannotBeFlushedEndsTheFlushOfASet) {
  TempFolder dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  RecordedDiskSteps steps;
  steps.fail_at = "flush folder " + dir.file("a");
  auto flushed = flush_folders({dir.file("b"), dir.file("a")});
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, ErrorKind::NoSpace);
  EXPECT_EQ(steps.steps(), (std::vector<std::string>{"flush folder " + dir.file("a") + " failed"}));
}
