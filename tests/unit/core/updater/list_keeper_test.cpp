// The local list while a download run goes on: what it names before and after
// files are placed, for a fresh install, an update and a file that went missing.
#include "app/updater/list_keeper.hpp"

#include "app/updater/list_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace launcher;
using namespace std::chrono_literals;
using testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

FileInfo entry(const std::string& name, const std::string& md5) { return {name, name, md5, 1, 1, 0}; }

std::vector<std::string> names(const std::vector<FileInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.origin_name + ":" + e.md5);
  return out;
}

// The path a download puts an entry's file at.
std::string in_place(const TempFolder& dir, const FileInfo& e) { return (dir.path() / e.origin_name).string(); }

}  // namespace

TEST(ListKeeper, NamesWhatIsInPlaceAndWhatTheOldListSaidOfTheSameFileOnly) {
  struct Case {
    const char* what;
    std::vector<FileInfo> kept, to_fetch, before;
    std::vector<std::string> at_start, after_b;
  } cases[] = {
      {"fresh install", {entry("k", "1")}, {entry("a", "2"), entry("b", "3")}, {}, {"k:1"}, {"k:1", "b:3"}},
      {"update: old entries of changed files are left out",
       {entry("k", "1")},
       {entry("a", "2"), entry("b", "3")},
       {entry("k", "1"), entry("a", "old"), entry("b", "old"), entry("gone", "9")},
       {"k:1"},
       {"k:1", "b:3"}},
      {"a missing file keeps its entry until it is back",
       {entry("k", "1")},
       {entry("a", "2"), entry("b", "3")},
       {entry("k", "1"), entry("a", "2"), entry("b", "3")},
       {"k:1", "a:2", "b:3"},
       {"k:1", "b:3", "a:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    auto keeper = ListKeeper::make(dir.path().string(), c.kept, c.to_fetch, c.before, 10ms);
    EXPECT_EQ(names(keeper->snapshot()), c.at_start);
    keeper->placed(c.to_fetch[1], in_place(dir, c.to_fetch[1]));
    EXPECT_EQ(names(keeper->snapshot()), c.after_b);
    // The placed entry reaches the disk after the gathering time.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          auto saved = read_list_file(dir.path().string());
          return saved && names(*saved) == c.after_b;
        },
        30s));
    // The last save takes the run's own order and nothing is saved after it.
    rt::block_on(keeper->save_last({c.to_fetch[1]}));
    keeper->placed(c.to_fetch[0], in_place(dir, c.to_fetch[0]));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names(read_list_file(dir.path().string()).value()), c.after_b);
  }
}

TEST(ListKeeper, GatheredSavesGrowApartAsTheListGrows) {
  // Entries placed one after another for longer than many gathering times:
  // each save rewrites the whole list, so saving at every gathering would
  // write the list about once per entry.
  TempFolder dir;
  std::vector<FileInfo> to_fetch;
  for (int i = 0; i < 1500; ++i) {
    to_fetch.push_back(entry("data/file" + std::to_string(i) + ".bin", "d41d8cd98f00b204e9800998ecf8427e"));
  }
  auto keeper = ListKeeper::make(dir.path().string(), {}, to_fetch, {}, 1ms);
  ASSERT_TRUE(rt::block_on(keeper->save_now()));
  for (const auto& e : to_fetch) {
    keeper->placed(e, in_place(dir, e));
    std::this_thread::sleep_for(200us);
  }
  rt::block_on(keeper->save_last(to_fetch));
  auto saved = read_list_file(dir.path().string());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), to_fetch.size());
  const auto final_size = fs::file_size(dir.path() / "list.pd");
  EXPECT_LE(keeper->bytes_written(), 6 * final_size)
      << "the saves wrote " << keeper->bytes_written() << " bytes for a list of " << final_size;
}
