/*
 * Follows the launcher's settings from JSON text to disk and back: the text rules first, then
 * SettingsStore, the file errors beneath it, and last the process-wide cache. A store loads its
 * file whole or starts empty, keeps its entries in memory, and writes all of them out on each set
 * or save. The store tests each work in a TempFolder, so they share no files. The last test alone
 * uses the cache below the working folder, which has to be set up before that cache first reads
 * its path.
 */
#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/encryptor.hpp"
#include "base/crypto.hpp"
#include "base/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

using namespace launcher;
using namespace std::string_literals;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::working_folder;
using testing_support::write_file;

namespace {

// The process-wide cache lives below the working directory, read once: this
// test program runs in a fresh folder of its own.
const bool kInWorkingFolder = (working_folder(), true);

// Keeps only the permission bits, since st_mode also holds the file type. The struct starts zeroed
// because the result of stat is not checked.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// Loading is all or nothing: one value that is not a text refuses the whole object, so no caller
// sees half of a file. An empty object is a valid result with no entries, which differs from
// nullopt for an empty text.
TEST(SettingsText, LoadRules) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<SettingsMap> expected;
  } cases[] = {
      {"object of texts", R"({"b":"2","a":"1"})", SettingsMap{{"a", "1"}, {"b", "2"}}},
      {"white space around", " \n\t{ \"a\" : \"1\" }\r\n ", SettingsMap{{"a", "1"}}},
      {"empty object", "{}", SettingsMap{}},
      {"escapes decoded", R"({"k":"\u4e2d\n\"x\""})", SettingsMap{{"k", "中\n\"x\""}}},
      {"later duplicate wins", R"({"a":"1","a":"2"})", SettingsMap{{"a", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", std::nullopt},
      {"trailing comma", R"({"a":"1",})", std::nullopt},
      {"number value", R"({"CloseAction":1})", std::nullopt},
      {"one number spoils all", R"({"a":"1","b":2})", std::nullopt},
      {"null value", R"({"a":null})", std::nullopt},
      {"nested object", R"({"a":{}})", std::nullopt},
      {"array", R"(["a"])", std::nullopt},
      {"text", R"("a")", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing data", R"({"a":"1"} x)", std::nullopt},
      {"NUL after the object", std::string(R"({"a":"1"})") + '\0' + "x", std::nullopt},
      {"two objects", R"({}{})", std::nullopt},
      {"not UTF-8", "{\"a\":\"\xff\"}", std::nullopt},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", std::nullopt},
      {"comment", "{/*x*/}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings_text(c.text), c.expected) << c.label;
}

// The layout is compared byte for byte: two spaces of indent, one member a line, no newline at the
// end, and {} on one line when there are no entries.
TEST(SettingsText, LayoutOrderAndEscapes) {
  EXPECT_EQ(format_settings_text({}), "{}");
  EXPECT_EQ(format_settings_text({{"USER_INFO", "ab"}, {"CloseAction", "1"}}),
            "{\n  \"CloseAction\": \"1\",\n  \"USER_INFO\": \"ab\"\n}");
  // Keys in byte order: every upper-case initial before any lower-case one.
  SettingsMap keys{{"savePwd", ""}, {"LauncherVersion", ""}, {"LOGIN_PHONE", ""}, {"autoLogin", ""}, {"中", ""}};
  // LOGIN_PHONE comes before LauncherVersion because O (0x4F) is below a (0x61), and 中 comes last
  // because its first UTF-8 byte is 0xE4.
  EXPECT_EQ(format_settings_text(keys),
            "{\n  \"LOGIN_PHONE\": \"\",\n  \"LauncherVersion\": \"\",\n  \"autoLogin\": \"\",\n  \"savePwd\": \"\",\n"
            "  \"中\": \"\"\n}");
  // The s suffix makes a std::string of the literal's full length, so the NUL and the z after it
  // are part of the value. Control characters below 0x20 are escaped, by a short form where JSON
  // has one; 0x7f and é go out as they are.
  std::string odd = "q\"b\\s\b f\f n\n r\r t\t \x01\x1f\x7f/é\0z"s;
  EXPECT_EQ(format_settings_text({{"k", odd}}),
            "{\n  \"k\": \"q\\\"b\\\\s\\b f\\f n\\n r\\r t\\t \\u0001\\u001f\x7f/é\\u0000z\"\n}");
  // Whatever the formatter writes, the parser has to give back unchanged, the NUL and an empty
  // value included.
  EXPECT_EQ(parse_settings_text(format_settings_text({{"k", odd}, {"x", ""}})), (SettingsMap{{"k", odd}, {"x", ""}}));
}

// The whole text must be at most one sign followed by ASCII digits, with a value that fits in 32
// bits. Leading zeros do not mean octal, so 0010 is ten, and nothing is trimmed or clamped: a
// space on either side or 2147483648 gives nothing.
TEST(SettingsText, NumberRule) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {{"1", 1},          {"+1", 1},          {"-1", -1},        {"0010", 10},
               {"0", 0},          {"-0", 0},          {"2147483647", 2147483647},
               {"-2147483648", std::numeric_limits<std::int32_t>::min()},
               {"2147483648", std::nullopt},          {"-2147483649", std::nullopt},
               {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt},
               {"0x1", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
               {"１", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_setting_number(c.text), c.value) << c.text;
}

TEST(SettingsStore, FirstStartCreatesTheFolderAndWritesOnFirstChange) {
  LogCapture log;
  TempFolder dir;
  const std::string path = dir.file("Cache/settings.json");
  // The constructor makes the missing parent folder but no file; the checks below must run before
  // the first set, which writes one.
  SettingsStore store(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Cache"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.matching("[launcher_lib::cache][WARN] 无法打开缓存文件: No such file or directory (os error 2)").size(),
            1u);
  // No call to save is needed here: set stores the value and writes the file itself.
  ASSERT_TRUE(store.set("savePwd", "1"));
  EXPECT_EQ(read_file(path), "{\n  \"savePwd\": \"1\"\n}");
  // A file holding secrets: owner only, and no temporary file left behind.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(store.set("LauncherVersion", "1.2.0"));
  ASSERT_TRUE(store.set("CloseAction", "1"));
  // The members were set in another order; each save writes the whole map again, sorted by key.
  EXPECT_EQ(read_file(path), "{\n  \"CloseAction\": \"1\",\n  \"LauncherVersion\": \"1.2.0\",\n  \"savePwd\": \"1\"\n}");
  // A second store reads what the first wrote.
  SettingsStore again(path);
  EXPECT_EQ(again.entries(), store.entries());
}

// The compact text written here shows whether the store has touched the file, because a save would
// lay it out over several lines.
TEST(SettingsStore, AnExistingFileKeepsItsMembersAndGetsOwnerOnlyMode) {
  TempFolder dir;
  const std::string path = dir.file("settings.json");
  write_file(path, R"({"a":"1","b":"2"})");
  ::chmod(path.c_str(), 0644);
  SettingsStore store(path);
  EXPECT_EQ(store.get("a"), "1");
  EXPECT_EQ(store.get("missing"), std::nullopt);
  store.remove("a");
  EXPECT_EQ(read_file(path), R"({"a":"1","b":"2"})");  // a removal alone saves nothing
  // A removal changes only the map, so the caller has to save, or let a later set do it, before
  // the file loses the member.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(path), "{\n  \"b\": \"2\"\n}");
  // The file was made 0644 above, so 0600 can only come from the store.
  EXPECT_EQ(mode_of(path), 0600u);
}

// Each content is refused for a reason of its own. The huge one is well-formed JSON and fails by
// size alone: its value is 9 MiB, while a start loads no more than 8 MiB.
TEST(SettingsStore, AFileThatDidNotLoadIsKeptBeforeTheFirstSave) {
  struct Case {
    const char* label;
    std::string content;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}"},
      {"trailing comma", R"({"a":"1",})"},
      {"number value", R"({"CloseAction":1})"},
      {"not UTF-8", "{\"a\":\"\xfe\"}"},
      {"huge", "{\"a\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TempFolder dir;
    const std::string path = dir.file("settings.json");
    write_file(path, c.content);
    ::chmod(path.c_str(), 0644);
    SettingsStore store(path);
    EXPECT_TRUE(store.entries().empty()) << c.label;
    // One of the files does hold a CloseAction, as a number; nothing of a refused file may reach
    // the caller.
    EXPECT_EQ(store.get_number("CloseAction"), std::nullopt) << c.label;
    EXPECT_EQ(read_file(path), c.content) << c.label;  // loading changes nothing
    // Said at once, not only at the first save.
    EXPECT_EQ(log.matching("[launcher_lib::cache][WARN]").size(), 1u) << c.label << "\n" << log.all();
    // This is the first save, the moment when the old content would be lost. It goes to .bak, and
    // the new file holds only what was set since the start.
    ASSERT_TRUE(store.set("k", "v")) << c.label;
    EXPECT_EQ(read_file(path), "{\n  \"k\": \"v\"\n}") << c.label;
    EXPECT_EQ(read_file(path + ".bak"), c.content) << c.label;
    EXPECT_EQ(mode_of(path + ".bak"), 0600u) << c.label;   // it may hold the same secrets
    // Only the first save keeps the old file.
    ASSERT_TRUE(store.set("k", "w"));
    EXPECT_EQ(read_file(path + ".bak"), c.content) << c.label;
    // A second copy would get this name, as .bak is taken by now.
    EXPECT_FALSE(std::filesystem::exists(path + ".bak.2")) << c.label;
  }
}

// A change that would make the file larger than a start loads is refused and
// changes nothing, in memory or on disk; the next start reads the file whole.
TEST(SettingsStore, AChangeBeyondTheLoadableSizeIsRefused) {
  TempFolder dir;
  const std::string path = dir.file("settings.json");
  // The value alone fills the 8 MiB a start can load, so the key, quotes and braces around it push
  // the file over.
  const std::string huge(8 * 1024 * 1024, 'x');
  SettingsStore store(path);
  ASSERT_TRUE(store.set("kept", "1"));
  const std::string before = read_file(path);
  struct Case {
    const char* label;
    std::function<Outcome<void>()> change;
  } cases[] = {
      {"a new key", [&] { return store.set("big", huge); }},
      {"a replaced value", [&] { return store.set("kept", huge); }},
      {"a protected value", [&] { return store.set_encrypted("USER_INFO", huge.substr(0, 5 * 1024 * 1024)); }},
  };
  // The protected value is only 5 MiB in the clear, but it is stored as hex, two digits a byte,
  // which makes more than 10 MiB. The limit therefore has to be applied to the text to be written,
  // not to the value passed in.
  for (const auto& c : cases) {
    auto changed = c.change();
    ASSERT_FALSE(changed) << c.label;
    EXPECT_EQ(changed.error().kind, ErrorKind::TooLarge) << c.label;
    EXPECT_TRUE(changed.error().describe().starts_with("Custom { kind: FileTooLarge, error: \"设置文件将超过 "))
        << changed.error().describe();
    // The old value of kept must be back as well: the second case tried to replace it, not to add
    // a key.
    EXPECT_EQ(store.entries(), (SettingsMap{{"kept", "1"}})) << c.label;
    EXPECT_EQ(read_file(path), before) << c.label;
  }
  // Just below the limit is fine, and a later start loads it.
  const std::size_t room = 8 * 1024 * 1024 - format_settings_text({{"kept", "1"}, {"big", ""}}).size();
  ASSERT_TRUE(store.set("big", std::string(room, 'y')));
  SettingsStore next(path);
  EXPECT_EQ(next.get("kept"), "1");
  EXPECT_EQ(next.get("big")->size(), room);
}

// A FIFO (or anything but a regular file) in the file's place is not opened
// for reading in a way that could block: the store starts empty at once and
// keeps that entry aside at the first save.
TEST(SettingsStore, AFifoInPlaceOfTheFileDoesNotBlock) {
  LogCapture log;
  TempFolder dir;
  const std::string path = dir.file("settings.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Loads on another thread so that the test can give up waiting: a plain open of a FIFO for
  // reading blocks until a writer comes.
  auto made = std::async(std::launch::async, [&] { return std::make_unique<SettingsStore>(path); });
  // The future of std::async waits for its thread when it is destroyed. Without a writer to
  // release that thread, FAIL would return into an endless wait and the test would hang instead of
  // failing.
  if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);   // lets the blocked open go
    if (writer >= 0) ::close(writer);
    FAIL() << "loading the settings blocked on a FIFO";
  }
  auto store = made.get();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_EQ(log.matching("无法打开缓存文件").size(), 1u) << log.all();
  ASSERT_TRUE(store->set("k", "v"));
  EXPECT_EQ(read_file(path), "{\n  \"k\": \"v\"\n}");
  struct stat st {};
  // lstat looks at the entry without opening it. That .bak is itself a FIFO shows the entry was
  // moved aside, not read and copied.
  ASSERT_EQ(::lstat((path + ".bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// When .bak exists already, the kept file takes the next name, .bak.2, so the oldest copy
// survives.
TEST(SettingsStore, AnEarlierKeptCopyIsNotOverwritten) {
  TempFolder dir;
  const std::string path = dir.file("settings.json");
  write_file(path + ".bak", "first");
  write_file(path, "second");
  SettingsStore store(path);
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_EQ(read_file(path + ".bak"), "first");
  EXPECT_EQ(read_file(path + ".bak.2"), "second");
}

TEST(SettingsStore, AnEmptyOrMissingFileLeavesNoCopy) {
  TempFolder dir;
  // An empty text is not a settings object, so this file does not load either, but with no bytes
  // in it there is nothing to keep.
  write_file(dir.path() / "settings.json", "");
  SettingsStore store(dir.file("settings.json"));
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.bak"));
}

TEST(SettingsStore, AFailedSaveLeavesTheOldFileAndKeepsTheValueInMemory) {
  TempFolder dir;
  const std::string path = dir.file("settings.json");
  write_file(path, R"({"a":"1"})");
  SettingsStore store(path);
  // The temporary file cannot be created where a folder of its name stands.
  std::filesystem::create_directory(path + ".tmp");
  // The value enters the map before the write is tried and stays there when the write fails. A
  // change refused for its size behaves otherwise and leaves the map as it was.
  auto saved = store.set("b", "2");
  ASSERT_FALSE(saved);
  // EISDIR comes from opening the folder at the .tmp name for writing. The settings file has not
  // been touched at that point, so its old text is still whole.
  EXPECT_EQ(saved.error().code, EISDIR);
  EXPECT_EQ(saved.error().kind, ErrorKind::Other);
  EXPECT_EQ(read_file(path), R"({"a":"1"})");
  EXPECT_EQ(store.get("b"), "2");
  std::filesystem::remove(path + ".tmp");
  // With the folder gone, save alone brings b to disk; the caller need not set it again.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(path), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

TEST(SettingsStore, ProtectedValues) {
  // Made before the store, so that the search for the clear token at the end covers the log lines
  // of every step. Keep that search last.
  LogCapture log;
  TempFolder dir;
  SettingsStore store(dir.file("settings.json"));

  ASSERT_TRUE(store.set_encrypted("USER_INFO", "token-1234"));
  auto stored = *store.get("USER_INFO");
  // Comparing with a second encryption works because the same clear text gives the same bytes each
  // time. A random part in the ciphertext would break this check.
  EXPECT_EQ(stored, to_hex(encrypt_bytes("token-1234")));
  EXPECT_EQ(store.get_decrypted("USER_INFO"), "token-1234");

  ASSERT_TRUE(store.set_encrypted("empty", ""));
  // Padding adds at least one byte and fills up 16-byte blocks. An empty value becomes one block,
  // 32 hex digits, and 16 bytes become two blocks, 64 digits.
  EXPECT_EQ(store.get("empty")->size(), 32u);
  EXPECT_EQ(store.get_decrypted("empty"), "");
  ASSERT_TRUE(store.set_encrypted("sixteen", std::string(16, 'x')));
  EXPECT_EQ(store.get("sixteen")->size(), 64u);

  // Upper-case hex decodes as well.
  std::string upper = stored;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(store.set("upper", upper));
  EXPECT_EQ(store.get_decrypted("upper"), "token-1234");

  // A missing key is an ordinary answer and logs no error. The check below also makes sure that
  // the two errors counted later belong to the plain value.
  EXPECT_EQ(store.get_decrypted("missing"), std::nullopt);
  EXPECT_TRUE(log.matching("[ERROR]").empty());

  // A value stored in the clear comes back after a hex error and a decryption error.
  ASSERT_TRUE(store.set("plain", "abc"));
  // Three characters cannot be whole hex bytes, so decoding fails first and decryption second; the
  // order of the two log lines is checked too.
  EXPECT_EQ(store.get_decrypted("plain"), "abc");
  auto errors = log.matching("[ERROR]");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("[launcher_lib::cache][ERROR] fail to decode plain v Odd number of digits at app\\cache.cpp :"),
            std::string::npos);
  EXPECT_NE(errors[1].find("[launcher_lib::encryptor][ERROR] 解密失败 UnpadError"), std::string::npos);

  // Two characters pass the check for an even count, so this reaches the other hex error, which
  // names the character and its position.
  ASSERT_TRUE(store.set("badchar", "zz"));
  store.get_decrypted("badchar");
  EXPECT_EQ(log.matching("fail to decode badchar v Invalid character 'z' at position 0").size(), 1u);

  // Decrypted bytes that are not UTF-8 give nothing.
  ASSERT_TRUE(store.set("binary", to_hex(encrypt_bytes("\xff\xfe"))));
  // Unlike plain, which came back as it was stored, this value did decrypt, so the stored hex is
  // not handed out in its place.
  EXPECT_EQ(store.get_decrypted("binary"), std::nullopt);
  EXPECT_EQ(log.matching("fail to decode key binary to str").size(), 1u);
  // No log line carries a protected value in the clear.
  EXPECT_EQ(log.all().find("token-1234"), std::string::npos);
}

// An error has two texts: describe names code, kind and message, and display gives the message
// with the number in brackets.
TEST(FileError, DescribesAndDisplaysASystemError) {
  auto e = io_error_from_errno(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::NotFound);
  EXPECT_EQ(e.describe(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  auto denied = io_error_from_errno(EACCES);
  // The enum says AccessDenied while the described text says PermissionDenied; code that compares
  // texts must use the latter.
  EXPECT_EQ(denied.kind, ErrorKind::AccessDenied);
  EXPECT_EQ(denied.describe(), "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
}

// What a reader of the launcher's files decides by: the kind, and whether the
// file could be opened at all.
TEST(FileError, AFileReadAnswersNotFoundTooLargeOrOther) {
  TempFolder dir;
  write_file(dir.path() / "ten", "0123456789");
  std::filesystem::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // Whether ReadableFile::open succeeds. Only ten does: its size is judged against the limit of
    // a read, which open is not given.
    bool opens;
    ErrorKind kind;
    std::string describe;
  } cases[] = {
      {"missing", false, ErrorKind::NotFound,
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"folder", false, ErrorKind::Other, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
      {"fifo", false, ErrorKind::Other, "Custom { kind: InvalidInput, error: \"not a regular file\" }"},
      {"ten", true, ErrorKind::TooLarge,
       "Custom { kind: FileTooLarge, error: \"file is larger than the launcher reads\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 9 is one below the size of ten; the other names fail before size matters.
    auto read = read_whole_file(dir.file(c.name), 9);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().describe(), c.describe);
    auto opened = ReadableFile::open(dir.file(c.name));
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!opened) {
      // Opening and reading must report the same error for the same path, so either call can be
      // used to find the cause.
      EXPECT_EQ(opened.error().describe(), c.describe);
    }
  }
  // The limit is inclusive: ten bytes pass a limit of 10.
  EXPECT_EQ(read_whole_file(dir.file("ten"), 10), "0123456789");
}

TEST(ProcessCache, LivesInCacheBelowTheWorkingFolder) {
  const auto expected = (working_folder().path() / "Cache/settings.json").string();
  EXPECT_EQ(settings_cache_path(), expected);
  // The text is stored as given, and the number rule applies only on reading: 1.0 is saved but
  // gives no number, while +1 below gives 1.
  ASSERT_TRUE(cache_set("LaunchMinimized", "1.0"));
  EXPECT_EQ(get_cached_setting("LaunchMinimized"), std::nullopt);
  ASSERT_TRUE(cache_set("CloseAction", "+1"));
  EXPECT_EQ(get_cached_setting("CloseAction"), 1);
  ASSERT_TRUE(cache_set_encrypted("USER_INFO", "t"));
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), "t");
  cache_remove("LaunchMinimized");
  ASSERT_TRUE(cache_save());
  auto text = read_file(expected);
  // CloseAction and USER_INFO remain. The count holds only while no other test in this process
  // leaves keys in the shared cache.
  EXPECT_EQ(parse_settings_text(text)->size(), 2u);
  EXPECT_EQ(text.find("LaunchMinimized"), std::string::npos);
  EXPECT_EQ(mode_of(expected), 0600u);
}
