// The game's file list: its JSON form (the server's "list.z" holds it
// gzip-compressed, the game folder's "list.pd" holds it encrypted), the local
// list's reading and writing, and where a listed name may lead.
#pragma once

#include "app/updater/records.hpp"
#include "base/error.hpp"
#include "base/outside_name.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Reads a file list strictly: exactly one JSON object; "files" (missing: no
// files) of entries with file_name, origin_name, md5, origin_size and flag
// required, file_size optional (0), no key twice, other keys skipped.
Outcome<ListFile> parse_list_file(std::string_view text);

// The compact JSON text {"files":[...]} with each entry's six keys in order.
Outcome<std::string> list_file_text(const std::vector<FileInfo>& files);

// The entries of the game folder's "list.pd": none when the file does not
// exist or does not decrypt to UTF-8 text (that is logged and reported); an
// error when it cannot be read or is not a file list.
Outcome<std::vector<FileInfo>> read_list_file(const std::string& game_dir);

// The same reading, handing the entries on while the rest is read: each run
// of at most `run` entries, in order from the first, is given to
// `ready(entries, from, to)` on the reading thread as soon as it is read
// whole, entries[from] to entries[to - 1]. The entries given never move: the
// list has room for every entry its text can hold from the start, and its
// room ends up in `*files`, so that other threads may read them meanwhile and
// afterwards, for as long as `*files` is neither changed nor dropped. The
// reading may still fail after some runs; `*files` then holds the entries
// read before the error.
using EntriesReady = std::function<void(const FileInfo* entries, std::size_t from, std::size_t to)>;
Outcome<void> read_list_file(const std::string& game_dir, std::vector<FileInfo>* files,
                             const EntriesReady& ready, std::size_t run);

// Writes the entries to the game folder's "list.pd", replacing it whole (a
// temporary file renamed over it). A failed write is logged and reported and
// still answers success; only a list that cannot be written as JSON fails.
Outcome<void> save_list_file(const std::string& game_dir, const std::vector<FileInfo>& files);

// The same save that also answers whether the file was written (and flushed
// to disk), with the bytes written: a failed write is logged and reported, and
// is the error (NoSpace, AccessDenied, or Write for any other failure). Writes
// of the list go one at a time.
Outcome<std::size_t> write_list_file(const std::string& game_dir, const std::vector<FileInfo>& files);

// The rules of a file list's names: the lists are written on Windows, so "\"
// separates pieces as "/" does; the names are JSON text, so UTF-8, and the C1
// controls are refused too; a "." piece is refused as well as "..".
inline constexpr NameRules kListNameRules{.backslash = NameRules::Backslash::Separator,
                                          .utf8 = true,
                                          .refuse_dot_pieces = true};

// True when a name from a file list is a relative path that stays below the
// folder it is joined to: not empty, UTF-8, no control characters, no "." or
// ".." piece, no leading "/" and no drive prefix ("\" counts as "/").
bool is_safe_list_name(std::string_view name);

// A safe name as a path relative to the game folder ("\" read as "/");
// nothing for a name that is not safe.
std::optional<std::string> game_file_relative(std::string_view name);

// The game folder joined with a safe name ("\" read as "/"); nothing for a
// name that is not safe.
std::optional<std::filesystem::path> game_file_path(const std::filesystem::path& game_dir, std::string_view name);

}  // namespace launcher
