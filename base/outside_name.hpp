// Names that come from outside and are joined to a folder of ours (a file
// list's names, an archive's entries, the page's paths): the one check that
// keeps them in that folder. What differs between their sources is named in
// NameRules, and each caller states its rules beside its use (the game's file
// list in app/updater/list_file.hpp, the self-update's archive in
// updater_plugin/install.hpp, the page's paths in app/commands.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

// What a name may hold beyond a plain relative path: pieces separated by "/",
// none of them "..", no control character, no "\", not empty. The defaults
// are that path.
struct NameRules {
  enum class Backslash {
    Refused,     // "\" is refused wherever it stands
    Separator,   // "\" separates pieces as "/" does (names written on Windows)
    Character,   // "\" is a character of the name like any other
  };
  Backslash backslash = Backslash::Refused;
  // The name must be UTF-8; the C1 controls (U+0080 to U+009F) are then
  // control characters too.
  bool utf8 = false;
  // Control characters (below U+0020, and DEL) are refused; when false only
  // NUL is.
  bool refuse_controls = true;
  // A "." piece is refused as well ("a/./b").
  bool refuse_dot_pieces = false;
  // The caller resolves the name against its folder on disk and checks where
  // it lands: a leading separator, a drive prefix and ".." pieces are left to
  // that check, and an empty name stands for the folder itself.
  bool placed_by_resolving = false;
};

enum class NameFault {
  Empty,              // no name at all
  NotUtf8,            // not UTF-8 where the rules want it
  ControlCharacter,   // a control character (NUL always)
  Backslash,          // a "\" where the rules refuse it
  Absolute,           // it begins with a separator
  DriveLetter,        // it begins with a drive prefix ("C:")
  DotPiece,           // a "." piece where the rules refuse it
  ParentPiece,        // a ".." piece
};

// The first rule that `name` breaks, in the order of NameFault, the control
// characters and backslashes in the order they stand; nothing when the name
// may be joined to its folder.
std::optional<NameFault> name_fault(std::string_view name, const NameRules& rules);

// True when `inner` is `folder` or lies below it, whole pieces compared (both
// in their normal form; a trailing separator of `folder` does not count).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& inner);

}  // namespace launcher
