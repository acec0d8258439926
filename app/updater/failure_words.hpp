// The player's words for what went wrong in the game files updater, at the
// page's edge. Each failure the player can meet has a key of its own (the
// "kind" of the game_check_failed and download_errors payloads) and a Chinese
// text in zh_CN.json under "updater." + key; the texts of a failure to write
// name the folder ("{folder}"). The engine's own text (the HTTP client's, the
// file system's, the list reader's) goes to the log and the error report only.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The page's key of a kind: "connect" (Connect, Reset, Closed), "too_slow"
// (TimedOut), "tls", "list_unreadable" (BadList), "version_unreadable"
// (BadVersion), "no_space", "cannot_write" (AccessDenied, Write),
// "server_error" (HttpStatus), "broken_file" (DigestMismatch); "other" for
// every other kind.
std::string_view failure_key(ErrorKind kind);

// Whether the kind is a failure to write the game folder (no_space or
// cannot_write), whose text names the folder.
bool is_write_failure(ErrorKind kind);

// The player's text of the kind: the translation of "updater." + key, with
// "{folder}" replaced by `folder` (the folder as the player knows it, an
// absolute path).
std::string failure_words(ErrorKind kind, std::string_view folder = {});

// Of the kinds of a download run's failures, the one the player reads first:
// no space before anything else, then any other failure to write, then the
// key met most often (of keys met as often, the one met first). Other when
// there is none.
ErrorKind first_failure(const std::vector<ErrorKind>& kinds);

// The text of a failed download run for the page: the words of a failure to
// write, naming the folder; for any other kind "updater.files_failed" with
// the number of files and the kind's words ("共 3 个文件下载失败，...").
std::string download_failure_words(std::size_t failed_count, ErrorKind kind, std::string_view folder);

}  // namespace launcher
