// The file list's reading and writing, the local list "list.pd", the names a
// list may hold, and the comparison's decision for one entry.
#include "app/encryptor.hpp"
#include "app/updater/check.hpp"
#include "app/updater/list_file.hpp"

#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace launcher;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// The parameters run size, then file_size, but FileInfo takes file_size before origin_size, so the
// two are swapped here: entry("b", "m", 900, 300) is a 300-byte download that becomes a 900-byte
// file. Left at 0, file_size counts as not given. Both names are the same and the flag is 0.
FileInfo entry(std::string name, std::string md5, std::uint64_t size, std::uint64_t file_size = 0) {
  return FileInfo{name, name, std::move(md5), file_size, size, 0};
}

}  // namespace

TEST(ListFile, ReadsStrictly) {
  // Left without its closing brace, so that a case can either close the entry as it is or first
  // add another key, such as an unknown "extra" or a second "md5".
  const std::string a = R"({"file_name":"a.gz","origin_name":"a","md5":"m","file_size":3,"origin_size":9,"flag":1)";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::vector<FileInfo>> want;   // nothing: refused
  } cases[] = {
      {"an entry", R"({"files":[)" + a + "}]}", std::vector{FileInfo{"a.gz", "a", "m", 3, 9, 1}}},
      {"no file_size", R"({"files":[{"file_name":"b","origin_name":"b","md5":"m","origin_size":5,"flag":0}]})",
       std::vector{FileInfo{"b", "b", "m", 0, 5, 0}}},
      {"other keys skipped", R"({"v":1,"files":[)" + a + R"(,"extra":[1]}]})",
       std::vector{FileInfo{"a.gz", "a", "m", 3, 9, 1}}},
      {"no files", "{}", std::vector<FileInfo>{}},
      {"white space around", " \n{\"files\":[]}\n ", std::vector<FileInfo>{}},
      {"no flag", R"({"files":[{"file_name":"b","origin_name":"b","md5":"m","origin_size":5}]})", std::nullopt},
      {"no md5", R"({"files":[{"file_name":"b","origin_name":"b","origin_size":5,"flag":0}]})", std::nullopt},
      {"a key twice", R"({"files":[)" + a + R"(,"md5":"n"}]})", std::nullopt},
      {"files twice", R"({"files":[],"files":[]})", std::nullopt},
      {"trailing data", R"({"files":[]} {})", std::nullopt},
      {"NUL after the value", std::string(R"({"files":[]})") + '\0' + "{}", std::nullopt},
      {"null files", R"({"files":null})", std::nullopt},
      {"a negative size", R"({"files":[{"file_name":"b","origin_name":"b","md5":"m","origin_size":-1,"flag":0}]})",
       std::nullopt},
      {"a fractional flag", R"({"files":[{"file_name":"b","origin_name":"b","md5":"m","origin_size":1,"flag":1.0}]})",
       std::nullopt},
      {"not JSON", "<html>404</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_list_file(c.text);
    if (c.want) {
      // An assertion, not an expectation, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.label << ": " << got.error();
      EXPECT_EQ(got->files, *c.want) << c.label;
    } else {
      EXPECT_FALSE(got) << c.label;
    }
  }
}

// The text is compared character for character, so a changed key order or an added space fails
// here even where the reader would still accept the list.
TEST(ListFile, WritesCompactKeysInOrder) {
  auto text = list_file_text({FileInfo{"d/a.gz", "d/a", "0123", 3, 9, 1}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"files":[{"file_name":"d/a.gz","origin_name":"d/a","md5":"0123","file_size":3,"origin_size":9,"flag":1}]})");
  // An empty list still writes its "files" key, though the reader would take "{}" as well.
  EXPECT_EQ(list_file_text({}), R"({"files":[]})");
}

TEST(LocalList, SavedEncryptedAndReadBack) {
  TempFolder dir;
  std::vector<FileInfo> files{entry("a.txt", "aa", 1), FileInfo{"b/c.gz", "b/c", "bb", 7, 20, 1}};
  ASSERT_TRUE(save_list_file(dir.path().string(), files));

  // The raw cipher bytes of the compact JSON text, nothing around them.
  auto stored = read_file(dir.path() / "list.pd");
  // Encrypting the same text again can only match the stored file because encrypt_bytes gives the
  // same bytes for the same input.
  EXPECT_EQ(stored, encrypt_bytes(*list_file_text(files)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "list.pd.tmp"));
  EXPECT_EQ(read_list_file(dir.path().string()), files);

  // A later save replaces the whole list, also when a link (or an earlier
  // run's leftover) stands where its temporary file goes: the link is not
  // followed.
  TempFolder outside;
  write_file(outside.path() / "victim", "untouched");
  // If the save opened this name for writing and followed the link, the list's bytes would land in
  // the victim file outside the game folder.
  std::filesystem::create_symlink(outside.path() / "victim", dir.path() / "list.pd.tmp");
  // Only the second entry is saved, so a save that added to the old list would still show a.txt.
  ASSERT_TRUE(save_list_file(dir.path().string(), {files[1]}));
  EXPECT_EQ(read_list_file(dir.path().string()), std::vector{files[1]});
  EXPECT_EQ(read_file(outside.path() / "victim"), "untouched");
  // exists() follows links and the victim is still there, so a link left behind would be noticed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "list.pd.tmp"));
}

TEST(LocalList, MissingBrokenAndForeignLists) {
  TempFolder dir;
  auto game = dir.path().string();
  // A missing list is a success with no entries, not an error.
  EXPECT_EQ(read_list_file(game), std::vector<FileInfo>{}) << "no list.pd";

  // Bytes that do not decrypt to UTF-8 (another key, a damaged file) read as an
  // empty list, logged and reported.
  LogCapture log;
  std::string noise(64, '\0');
  // A fixed pattern keeps the test repeatable: the bytes start 200, 237, 18, each wrapping at 256.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 37 + 200);
  write_file(dir.path() / "list.pd", noise);
  EXPECT_EQ(read_list_file(game), std::vector<FileInfo>{});
  EXPECT_EQ(log.matching("解密文件清单失败: ").size(), 1u) << log.all();

  // Text that decrypts but is not a file list is an error for the caller.
  write_file(dir.path() / "list.pd", encrypt_bytes(R"({"files":"x"})"));
  // The two kinds of damage differ for the caller: bytes that do not decrypt give an empty list,
  // while decrypted text of the wrong shape gives no value at all.
  EXPECT_FALSE(read_list_file(game));
}

TEST(LocalList, ReadEntriesAreHandedOnInRunsWhileTheRestIsRead) {
  TempFolder dir;
  auto game = dir.path().string();
  std::vector<FileInfo> files;
  for (int i = 0; i < 7; ++i) files.push_back(entry("f" + std::to_string(i), "m", static_cast<std::uint64_t>(i)));
  ASSERT_TRUE(save_list_file(game, files));

  // Keeps what the callback saw at the time of the call, so that it can be compared with the
  // finished list afterwards.
  struct Run {
    const FileInfo* entries;
    std::size_t from, to;
    std::vector<std::string> names;   // as they were when the run was given
  };
  std::vector<Run> runs;
  // The pointer is to the start of the whole list, not of the run, and from and to are indexes
  // into it with to left out. The names are copied at once, which shows that the entries were
  // already filled in when they were handed on.
  EntriesReady ready = [&](const FileInfo* entries, std::size_t from, std::size_t to) {
    Run r{entries, from, to, {}};
    for (auto i = from; i < to; ++i) r.names.push_back(entries[i].origin_name);
    runs.push_back(std::move(r));
  };
  std::vector<FileInfo> read;
  ASSERT_TRUE(read_list_file(game, &read, ready, 3));
  EXPECT_EQ(read, files);
  ASSERT_EQ(runs.size(), 3u);
  // Seven entries in runs of three: two full runs, then a last one holding the single entry that
  // remains.
  const std::pair<std::size_t, std::size_t> want[] = {{0, 3}, {3, 6}, {6, 7}};
  for (std::size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(std::pair(runs[k].from, runs[k].to), want[k]);
    // Had the vector grown and moved its storage during the read, the pointers of earlier runs
    // would differ from the final data() and would dangle for whoever still used them.
    EXPECT_EQ(runs[k].entries, read.data()) << "the entries handed on never move";
    for (auto i = runs[k].from; i < runs[k].to; ++i) EXPECT_EQ(runs[k].names[i - runs[k].from], files[i].origin_name);
  }

  // The densest list there can be (every entry in the array form, no space):
  // the room made at the start holds it, nothing moves.
  std::string dense = R"({"files":[)";
  // An entry may also be an array of its six values in field order. At 16 characters and a comma
  // it yields far more entries per byte of text than the object form, which is what strains room
  // reserved from the text's length.
  for (int i = 0; i < 2000; ++i) dense += std::string(i ? "," : "") + R"(["","","",0,0,0])";
  dense += "]}";
  write_file(dir.path() / "list.pd", encrypt_bytes(dense));
  runs.clear();
  ASSERT_TRUE(read_list_file(game, &read, ready, 512));
  EXPECT_EQ(read.size(), 2000u);
  // 2000 entries in runs of 512 end at 512, 1024, 1536 and 2000, so the last run holds 464.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.back().to, 2000u);
  for (const auto& r : runs) EXPECT_EQ(r.entries, read.data());

  // A list refused after some runs: the error, and the entries read before it
  // are still where the runs had them.
  std::string broken = R"({"files":[)";
  for (int i = 0; i < 5; ++i) broken += R"({"file_name":"a","origin_name":"a","md5":"m","origin_size":1,"flag":0},)";
  // The sixth entry lacks required keys and makes the whole read fail.
  broken += R"({"file_name":"b"}]})";
  write_file(dir.path() / "list.pd", encrypt_bytes(broken));
  runs.clear();
  EXPECT_FALSE(read_list_file(game, &read, ready, 2));
  // Runs of two cover entries 0 to 3. The fifth was read, but its run was not full when the error
  // came, so it is never handed on.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back().to, 4u);
  EXPECT_EQ(runs.back().entries, read.data());
  EXPECT_GE(read.size(), 4u);

  // No list: no entries and no run.
  std::filesystem::remove(dir.path() / "list.pd");
  runs.clear();
  ASSERT_TRUE(read_list_file(game, &read, ready, 2));
  // The vector still held entries from the refused list, so the read has to clear it even when
  // there is no file.
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(runs.empty());
}

TEST(LocalList, AFailedSaveLeavesTheOldListAndAnswersSuccess) {
  TempFolder dir;
  auto game = dir.path().string();
  ASSERT_TRUE(save_list_file(game, {entry("old", "o", 1)}));
  // The temporary file beside the list cannot be made.
  std::filesystem::create_directory(dir.path() / "list.pd.tmp");
  LogCapture log;
  // The result is true although nothing was stored. The log line is what tells of the failure, and
  // the next read still gives the old list.
  EXPECT_TRUE(save_list_file(game, {entry("new", "n", 2)}));
  EXPECT_EQ(log.matching("fail to save list file ").size(), 1u) << log.all();
  EXPECT_EQ(read_list_file(game), std::vector{entry("old", "o", 1)});
}

TEST(ListNames, OnlyRelativeNamesThatStayInside) {
  struct Case {
    // A std::string with a given length, because a name may hold a NUL: built without the 9,
    // "zero\0.txt" would be cut to the harmless "zero". Names are judged part by part, with both
    // slashes as separators, so "a..b/..c" passes while "a/.." is refused even though it leads
    // back to the folder itself.
    std::string name;
    bool safe;
  } cases[] = {
      {"game.exe", true},
      {"data/maps/a.map", true},
      {"data\\maps\\a.map", true},
      {"version.txt", true},
      {"名字/地图.pak", true},
      {"a..b/..c", true},
      {"", false},
      {"..", false},
      {".", false},
      {"../escape.txt", false},
      {"a/../../escape.txt", false},
      {"a/..", false},
      {"a/./b", false},
      {"..\\escape.txt", false},
      {"a\\..\\..\\escape.txt", false},
      {"/abs/escape.txt", false},
      {"\\\\server\\share\\x", false},
      {"C:/escape.txt", false},
      {"c:escape.txt", false},
      {std::string("nul\x01.txt"), false},
      {std::string("zero\0.txt", 9), false},
      {"tab\t.txt", false},
      {"del\x7f.txt", false},
      {"c1\xc2\x85.txt", false},
      {"bad\xff.txt", false},
  };
  std::filesystem::path game = "/games/brenthaven";
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_list_name(c.name), c.safe) << ::testing::PrintToString(c.name);
    auto path = game_file_path(game, c.name);
    // All three functions have to agree on every name, so that no path can be made from a name the
    // check refuses.
    EXPECT_EQ(path.has_value(), c.safe) << c.name;
    EXPECT_EQ(game_file_relative(c.name).has_value(), c.safe) << c.name;
  }
  // Backslashes become forward slashes, so the name gives real folders also where a backslash is
  // an ordinary character in file names.
  EXPECT_EQ(game_file_path(game, "data\\maps\\a.map"), game / "data/maps/a.map");
  EXPECT_EQ(game_file_relative("data\\maps\\a.map"), "data/maps/a.map");
  EXPECT_EQ(game_file_relative("../escape.txt"), std::nullopt);
}

TEST(Comparison, JudgesAnEntryBeforeHashing) {
  FileInfo remote = entry("a", "good", 10);
  FileInfo same = entry("a", "good", 10);
  FileInfo other = entry("a", "old", 10);
  struct Case {
    const char* label;
    // The values are, in order: the name stays inside the folder, the file exists, its size on
    // disk, its entry in the local list or null, and, where given, that it is a version file whose
    // text does not parse. The remote size is 10, so 9 or 11 means Fetch without hashing. At size
    // 10 the list's digest decides, and Hash is left for files the list cannot vouch for.
    LocalFile local;
    Verdict want;
  } cases[] = {
      {"listed with the same digest and size", {true, true, 10, &same}, Verdict::UpToDate},
      {"listed with another digest", {true, true, 10, &other}, Verdict::Fetch},
      {"listed, wrong size", {true, true, 9, &same}, Verdict::Fetch},
      {"listed, missing", {true, false, 0, &same}, Verdict::Fetch},
      {"unlisted with the right size", {true, true, 10, nullptr}, Verdict::Hash},
      {"unlisted, wrong size", {true, true, 11, nullptr}, Verdict::Fetch},
      {"unlisted, missing", {true, false, 0, nullptr}, Verdict::Fetch},
      {"a name that leaves the folder", {false, false, 0, &same}, Verdict::Fetch},
      // The version file whose text does not parse: the list's word is not taken.
      {"unreadable version file, listed, the right size", {true, true, 10, &same, true}, Verdict::Hash},
      {"unreadable version file, listed, wrong size", {true, true, 9, &same, true}, Verdict::Fetch},
      {"unreadable version file, listed with another digest", {true, true, 10, &other, true}, Verdict::Hash},
      {"unreadable version file, unlisted", {true, true, 10, nullptr, true}, Verdict::Hash},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_entry(remote, c.local), c.want) << c.label;
}

TEST(Comparison, DownloadSizeTakesTheFinalSizeWhereTheDownloadIsNotGiven) {
  EXPECT_EQ(download_size({}), 0u);
  // The first entry has no file_size, so its final 500 counts; the second counts its 300 and not
  // its final 900, which makes 800.
  EXPECT_EQ(download_size({entry("a", "m", 500, 0), entry("b", "m", 900, 300)}), 800u);
}
