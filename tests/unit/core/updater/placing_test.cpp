// A game file's way into place and into the list, step by step on the disk:
// its bytes are flushed before its rename, the folders that received its name
// before the list names it, and a failed step stops what depends on it.
#include "app/updater/placing.hpp"

#include "app/updater/list_file.hpp"
#include "app/updater/list_keeper.hpp"
#include "base/crypto.hpp"
#include "support/recorded_disk_steps.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

using namespace launcher;
using testing_support::RecordedDiskSteps;
using testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

std::string gzipped(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FileInfo plain_entry(const std::string& name, const std::string& bytes) {
  return {name, name, md5_hex(bytes), bytes.size(), bytes.size(), 0};
}

bool list_names(const TempFolder& game, const std::string& name) {
  auto list = read_list_file(game.path().string());
  if (!list) return false;
  for (const auto& e : *list) {
    if (e.origin_name == name) return true;
  }
  return false;
}

}  // namespace

TEST(Placing, EveryWayIntoPlaceFlushesTheFileBeforeItsRename) {
  const std::string bytes = "the bytes of a game file";
  struct Case {
    const char* what;
    FileInfo entry;
    std::string partial;   // the partial file's bytes
    bool checked_is_partial;
  } cases[] = {
      {"plain", plain_entry("data/a.bin", bytes), bytes, true},
      {"gzip, inflated beside the final path",
       {"data/a.bin.z", "data/a.bin", md5_hex(bytes), 0, bytes.size(), 1}, gzipped(bytes), false},
      {"empty", {"data/a.bin", "data/a.bin", md5_hex(""), 0, 0, 0}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder game;
    auto target = download_target(game.path().string(), "http://127.0.0.1:1", c.entry);
    ASSERT_TRUE(target);
    ASSERT_TRUE(prepare_folders(*target));
    RecordedDiskSteps steps;
    if (c.entry.origin_size == 0) {
      ASSERT_TRUE(create_empty_file(*target));
    } else {
      testing_support::write_file(target->partial_path, c.partial);
      // A partial file found whole is checked and placed as a finished body is.
      auto checked = check_whole_partial(*target, 4096);
      ASSERT_TRUE(checked) << checked.error().text;
      ASSERT_TRUE(place_checked(*target, *checked));
    }
    const auto checked = c.checked_is_partial ? target->partial_path : inflate_temp_path(target->final_path);
    EXPECT_EQ(steps.steps(), (std::vector<std::string>{"flush file " + checked,
                                                       "rename " + checked + " " + target->final_path}));
    EXPECT_EQ(testing_support::read_file(target->final_path), c.entry.origin_size == 0 ? "" : bytes);
  }
}

TEST(Placing, AListNamesAPlacedFileOnlyOnceItsBytesAndItsFoldersAreOnDisk) {
  const std::string bytes = "the bytes of a game file";
  struct Case {
    const char* fail_at;   // the step that fails ("": none)
    bool placed, listed;
  } cases[] = {
      {"", true, true},
      {"flush file", false, false},
      {"rename", false, false},
      {"flush folder", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    TempFolder game;
    const auto entry = plain_entry("data/maps/a.bin", bytes);
    auto target = download_target(game.path().string(), "http://127.0.0.1:1", entry);
    ASSERT_TRUE(target);
    ASSERT_TRUE(prepare_folders(*target));
    testing_support::write_file(target->partial_path, bytes);
    auto keeper = ListKeeper::make(game.path().string(), {}, {entry}, {}, std::chrono::hours(1));
    ASSERT_TRUE(rt::block_on(keeper->save_now()));

    RecordedDiskSteps steps;
    steps.fail_at = c.fail_at;
    // Each step notes whether the list named the file when it came.
    steps.before_step = [&](const std::string&) {
      if (list_names(game, "data/maps/a.bin")) ADD_FAILURE() << "the list named the file before a step";
    };
    auto placed = finish_file(*target, md5_hex(bytes), 4096);
    ASSERT_EQ(placed.has_value(), c.placed);
    if (placed) keeper->placed(entry, target->final_path);
    auto saved = rt::block_on(keeper->save_now());
    EXPECT_EQ(list_names(game, "data/maps/a.bin"), c.listed);

    const auto top = game.path().string();
    const auto& part = target->partial_path;
    const auto& final = target->final_path;
    std::vector<std::string> expected;
    if (c.fail_at == std::string("flush file")) {
      expected = {"flush file " + part + " failed"};
      EXPECT_FALSE(fs::exists(part));   // it may hold anything
    } else if (c.fail_at == std::string("rename")) {
      expected = {"flush file " + part, "rename " + part + " " + final + " failed"};
      EXPECT_TRUE(fs::exists(part));    // kept for the next attempt
    } else {
      expected = {"flush file " + part, "rename " + part + " " + final,
                  std::string("flush folder ") + top + (c.listed ? "" : " failed")};
      if (c.listed) {
        expected.push_back("flush folder " + top + "/data");
        expected.push_back("flush folder " + top + "/data/maps");
      }
    }
    EXPECT_EQ(steps.steps(), expected);
    if (std::string(c.fail_at) != "flush folder") continue;

    // The failed save was not made; the folders wait for the next one, which
    // flushes them all before it names the file.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::NoSpace);
    steps.fail_at.clear();
    steps.clear();
    ASSERT_TRUE(rt::block_on(keeper->save_now()));
    EXPECT_TRUE(list_names(game, "data/maps/a.bin"));
    EXPECT_EQ(steps.steps(), (std::vector<std::string>{"flush folder " + top, "flush folder " + top + "/data",
                                                       "flush folder " + top + "/data/maps"}));
  }
}
