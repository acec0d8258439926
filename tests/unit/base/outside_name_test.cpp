// The one check of names from outside, with the rules of its three callers:
// the game's file list, the self-update's ZIP entries and the page's paths.
#include "base/outside_name.hpp"

#include "app/commands.hpp"
#include "app/updater/list_file.hpp"
#include "updater_plugin/install.hpp"

#include <gtest/gtest.h>

using namespace launcher;
using Fault = std::optional<NameFault>;

namespace {

constexpr Fault ok = std::nullopt;
constexpr Fault empty = NameFault::Empty;
constexpr Fault not_utf8 = NameFault::NotUtf8;
constexpr Fault control = NameFault::ControlCharacter;
constexpr Fault backslash = NameFault::Backslash;
constexpr Fault absolute = NameFault::Absolute;
constexpr Fault drive = NameFault::DriveLetter;
constexpr Fault dot = NameFault::DotPiece;
constexpr Fault parent = NameFault::ParentPiece;

// Gives EXPECT_EQ plain text to compare and print: the enum's number, or "none" where the name has
// no fault.
std::string shown(const Fault& f) { return f ? std::to_string(static_cast<int>(*f)) : std::string("none"); }

}  // namespace

// The table also fixes which fault wins when a name has several. A control character beats a
// parent piece, and absolute beats a drive letter (/C:/x). Under the ZIP rules the earlier of a
// control character and a backslash decides, so the two names with \x01 on either side of a
// backslash differ. The list rules take a backslash as a separator, which is why ..\escape.txt has
// a parent piece there.
TEST(OutsideNames, EachCallersRulesOverTheSameNames) {
  struct Case {
    // A std::string, not a const char*, so that a name can hold a NUL: the length 9 counts zero,
    // the NUL and .txt.
    std::string name;
    Fault list;   // kListNameRules
    Fault zip;    // updater_plugin::kArchiveNameRules
    Fault page;   // kPagePathRules (where the path lands is judged after resolving it)
  } cases[] = {
      {"game.exe", ok, ok, ok},
      {"data/maps/a.map", ok, ok, ok},
      {"data\\maps\\a.map", ok, backslash, ok},
      {"名字/地图.pak", ok, ok, ok},
      {"a..b/..c", ok, ok, ok},
      {"a//b", ok, ok, ok},
      {"dir/", ok, ok, ok},
      {"a/C:/b", ok, ok, ok},
      {"", empty, empty, ok},
      {"..", parent, parent, ok},
      {".", dot, ok, ok},
      {"./setup.exe", dot, ok, ok},
      {"a/./b", dot, ok, ok},
      {"a\\.\\b", dot, backslash, ok},
      {"../escape.txt", parent, parent, ok},
      {"a/../../escape.txt", parent, parent, ok},
      {"a/..", parent, parent, ok},
      {"..\\escape.txt", parent, backslash, ok},
      {"a\\..\\..\\escape.txt", parent, backslash, ok},
      {"/abs/escape.txt", absolute, absolute, ok},
      {"\\\\server\\share\\x", absolute, backslash, ok},
      {"C:/escape.txt", drive, drive, ok},
      {"c:escape.txt", drive, drive, ok},
      {"/C:/x", absolute, absolute, ok},
      {std::string("nul\x01.txt"), control, control, ok},
      {std::string("zero\0.txt", 9), control, control, control},
      {std::string("\0", 1), control, control, control},
      {"tab\t.txt", control, control, ok},
      {"line\n.txt", control, control, ok},
      {"del\x7f.txt", control, control, ok},
      {"c1\xc2\x85.txt", control, ok, ok},
      {"nbsp\xc2\xa0.txt", ok, ok, ok},
      {"bad\xff.txt", not_utf8, ok, ok},
      {"\xff/../x", not_utf8, parent, ok},
      {"a\x01\\b", control, control, ok},
      {"a\\b\x01", control, backslash, ok},
      {"../a\x01", control, control, ok},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing name stays readable in the report.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(shown(name_fault(c.name, kListNameRules)), shown(c.list)) << "list";
    EXPECT_EQ(shown(name_fault(c.name, updater_plugin::kArchiveNameRules)), shown(c.zip)) << "zip";
    EXPECT_EQ(shown(name_fault(c.name, kPagePathRules)), shown(c.page)) << "page";
    // The yes-or-no form has to agree with the list rules: true exactly where they find no fault.
    EXPECT_EQ(is_safe_list_name(c.name), !c.list.has_value());
  }
}

// /wx starts with the text /w but is another folder, so a plain prefix comparison would fail here.
// A slash at the end of the folder makes no difference, and a relative folder holds no absolute
// path.
TEST(OutsideNames, PathWithinComparesWholePieces) {
  struct Case {
    const char* folder;
    const char* inner;
    bool within;
  } cases[] = {
      {"/w", "/w", true},        {"/w", "/w/a", true},   {"/w/", "/w/a/b", true}, {"/w/", "/w", true},
      {"/w", "/wx", false},      {"/w", "/", false},     {"/w/a", "/w", false},  {"/w/a", "/w/b", false},
      {"w", "w/a", true},        {"w", "/w/a", false},   {"/", "/etc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.folder, c.inner), c.within) << c.folder << " " << c.inner;
}

TEST(OutsideNames, APagePathWithANulIsRefusedBeforeItIsResolved) {
  // The length 3 keeps the NUL and the b after it; without it the string would end after the a.
  auto r = resolve_inside_working_dir(std::string("a\0b", 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "路径中含有空字符");
}
