#include "base/outside_name.hpp"

#include "base/text.hpp"

namespace launcher {

std::optional<NameFault> name_fault(std::string_view name, const NameRules& rules) {
  using Backslash = NameRules::Backslash;
  if (name.empty()) return rules.placed_by_resolving ? std::nullopt : std::optional(NameFault::Empty);
  if (rules.utf8 && !text::valid_utf8(name)) return NameFault::NotUtf8;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    bool control = c == 0;
    if (rules.refuse_controls) {
      control = control || c < 0x20 || c == 0x7f;
      // In UTF-8, U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
      if (rules.utf8 && c == 0xc2 && i + 1 < name.size()) control = control || static_cast<unsigned char>(name[i + 1]) < 0xa0;
    }
    if (control) return NameFault::ControlCharacter;
    if (c == '\\' && rules.backslash == Backslash::Refused) return NameFault::Backslash;
  }
  if (rules.placed_by_resolving) return std::nullopt;

  auto separator = [&](char c) { return c == '/' || (c == '\\' && rules.backslash == Backslash::Separator); };
  if (separator(name.front())) return NameFault::Absolute;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return NameFault::DriveLetter;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !separator(name[i])) continue;
    const std::string_view piece = name.substr(start, i - start);
    if (piece == "..") return NameFault::ParentPiece;
    if (piece == "." && rules.refuse_dot_pieces) return NameFault::DotPiece;
    start = i + 1;
  }
  return std::nullopt;
}

bool path_within(const std::filesystem::path& folder, const std::filesystem::path& inner) {
  // The inner path's pieces are walked only as far as they go: a folder with
  // a trailing separator ends in an empty piece that matches nothing.
  auto i = inner.begin();
  for (const auto& piece : folder) {
    if (piece.empty()) continue;   // a trailing separator
    if (i == inner.end() || *i != piece) return false;
    ++i;
  }
  return true;
}

}  // namespace launcher
