/*
 * Turns error kinds into the text a player reads: a switch folds the kinds into a few keys, and a
 * key picks a translation whose marks are then filled in. A run with several failures is first
 * reduced to one kind, whose words stand alone for a write failure and otherwise go inside a
 * sentence with the file count.
 */
#include "app/updater/failure_words.hpp"

#include "app/translations.hpp"

#include <algorithm>
#include <utility>

namespace launcher {
namespace {

// Replaces every "{name}" in `text` by `value`.
std::string fill(std::string text, std::string_view name, std::string_view value) {
  const std::string mark = "{" + std::string(name) + "}";
  // The search goes on behind the inserted value, so a value that itself contains the mark is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace

std::string_view failure_key(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect:
    case ErrorKind::Reset:
    case ErrorKind::Closed: return "connect";
    case ErrorKind::TimedOut: return "too_slow";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::BadList: return "list_unreadable";
    case ErrorKind::BadVersion: return "version_unreadable";
    case ErrorKind::NoSpace: return "no_space";
    case ErrorKind::AccessDenied:
    case ErrorKind::Write: return "cannot_write";
    case ErrorKind::HttpStatus: return "server_error";
    case ErrorKind::DigestMismatch: return "broken_file";
    default: return "other";
  }
}

bool is_write_failure(ErrorKind kind) {
  // Must list the same kinds that failure_key maps to "no_space" and "cannot_write".
  return kind == ErrorKind::NoSpace || kind == ErrorKind::AccessDenied || kind == ErrorKind::Write;
}

std::string failure_words(ErrorKind kind, std::string_view folder) {
  return fill(translate("updater." + std::string(failure_key(kind))), "folder", folder);
}

ErrorKind first_failure(const std::vector<ErrorKind>& kinds) {
  if (std::find(kinds.begin(), kinds.end(), ErrorKind::NoSpace) != kinds.end()) return ErrorKind::NoSpace;
  for (auto kind : kinds) {
    if (is_write_failure(kind)) return kind;
  }
  // Each key with how often it was met and the first kind that gave it, in
  // the order the keys were first met.
  struct Met {
    // Views a string literal from failure_key, so it cannot dangle.
    std::string_view key;
    std::size_t times = 0;
    ErrorKind kind = ErrorKind::Other;
  };
  std::vector<Met> met;
  for (auto kind : kinds) {
    auto key = failure_key(kind);
    auto it = std::find_if(met.begin(), met.end(), [&](const Met& m) { return m.key == key; });
    if (it == met.end()) {
      met.push_back(Met{key, 1, kind});
    } else {
      ++it->times;
    }
  }
  const Met* most = nullptr;
  for (const auto& m : met) {
    // Strictly greater, so a tie keeps the earlier key: TimedOut, Connect, Reset, TimedOut counts
    // 2 and 2 and gives TimedOut.
    if (!most || m.times > most->times) most = &m;
  }
  return most ? most->kind : ErrorKind::Other;
}

std::string download_failure_words(std::size_t failed_count, ErrorKind kind, std::string_view folder) {
  if (is_write_failure(kind)) return failure_words(kind, folder);
  // The count goes in first, so a "{count}" within the reason's words would stay as it is.
  return fill(fill(translate("updater.files_failed"), "count", std::to_string(failed_count)), "reason",
              failure_words(kind, folder));
}

}  // namespace launcher
