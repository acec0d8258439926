#include "app/updater/list_file.hpp"

#include "app/encryptor.hpp"
#include "app/report.hpp"
#include "base/file_io.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

namespace launcher::json {

template <>
struct Schema<FileInfo> {
  static constexpr std::string_view name = "FileInfo";
  static auto fields() {
    using R = FileInfo;
    return std::tuple{required("file_name", &R::file_name), required("origin_name", &R::origin_name),
                      required("md5", &R::md5),           field("file_size", &R::file_size),
                      required("origin_size", &R::origin_size), required("flag", &R::flag)};
  }
};

template <>
struct Schema<ListFile> {
  static constexpr std::string_view name = "ListFile";
  static auto fields() { return std::tuple{field("files", &ListFile::files)}; }
};

}  // namespace launcher::json

namespace launcher {
namespace {

constexpr char kTarget[] = "launcher_lib::updater::list_file";
constexpr char kListName[] = "list.pd";

}  // namespace

Outcome<ListFile> parse_list_file(std::string_view text) { return json::read<ListFile>(text); }

Outcome<std::string> list_file_text(const std::vector<FileInfo>& files) {
  // The object {"files":[...]} written around the entries themselves (a
  // ListFile would copy every entry first).
  std::string text = "{\"files\":";
  if (!json::write_value(json::type_of<std::vector<FileInfo>>(), &files, text)) {
    return fail(ErrorKind::Other, "a name in the file list is not valid UTF-8");
  }
  text += '}';
  return text;
}

namespace {

// The fewest bytes an entry of a list takes: six values in the array form,
// ["","","",0,0,0], and the comma after it.
constexpr std::size_t kLeastEntryBytes = 17;

// list.pd's plain text: nothing (and no error) when the file does not exist
// or does not decrypt to UTF-8 text (that is logged and reported).
Outcome<std::optional<std::string>> list_text(const std::string& game_dir) {
  auto path = (std::filesystem::path(game_dir) / kListName).string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto bytes = read_whole_file(path, std::numeric_limits<std::size_t>::max());
  if (!bytes) return fail(ErrorKind::Other, bytes.error().display());
  auto plain = decrypt_bytes(*bytes);
  *bytes = std::string();
  if (auto bad = text::first_invalid_utf8(plain)) {
    log_and_report(kTarget, "解密文件清单失败: invalid utf-8 sequence at byte " + std::to_string(*bad));
    return std::nullopt;
  }
  return plain;
}

}  // namespace

Outcome<std::vector<FileInfo>> read_list_file(const std::string& game_dir) {
  auto plain = list_text(game_dir);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!*plain) return std::vector<FileInfo>{};
  auto list = parse_list_file(**plain);
  if (!list) return std::unexpected(list.error());
  return std::move(list->files);
}

Outcome<void> read_list_file(const std::string& game_dir, std::vector<FileInfo>* files,
                            const EntriesReady& ready, std::size_t run) {
  files->clear();
  auto plain = list_text(game_dir);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!*plain) return {};
  const std::string& text = **plain;
  // Room for as many entries as the text can hold: no entry moves while the
  // list is read (the room beyond the entries read is never touched).
  ListFile list;
  list.files.reserve(text.size() / kLeastEntryBytes + 1);
  const FileInfo* const first = list.files.data();
  run = std::max<std::size_t>(run, 1);
  std::size_t given = 0;
  std::function<void(std::size_t)> read_one = [&](std::size_t i) {
    if (list.files.data() != first) panic("the file list's entries moved while they were read");
    if (i + 1 - given >= run) {
      ready(first, given, i + 1);
      given = i + 1;
    }
  };
  std::string error;
  const bool read = json::read_value(text, json::type_of<ListFile>(), &list, &error, read_one);
  if (read && given < list.files.size()) ready(first, given, list.files.size());
  // The room moves with the entries (a move keeps it).
  *files = std::move(list.files);
  if (!read) return fail(ErrorKind::Other, std::move(error));
  return {};
}

Outcome<std::size_t> write_list_file(const std::string& game_dir, const std::vector<FileInfo>& files) {
  auto text = list_file_text(files);
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = (std::filesystem::path(game_dir) / kListName).string();
  // One write at a time: a check that completes the list and a download run
  // may save at about the same moment, and both go through the same
  // temporary file.
  auto bytes = encrypt_bytes(*text);
  *text = std::string();   // the plain text is not kept beside its encrypted form
  static std::mutex one_write;
  std::lock_guard lock(one_write);
  auto written = replace_file(path, bytes, FileAccess::Default);
  if (!written) {
    auto message = "fail to save list file " + written.error().display();
    log_and_report(kTarget, message);
    return fail(errno_kind(written.error().code, ErrorKind::Write), std::move(message));
  }
  return bytes.size();
}

Outcome<void> save_list_file(const std::string& game_dir, const std::vector<FileInfo>& files) {
  auto text = list_file_text(files);
  if (!text) return std::unexpected(text.error());
  (void)write_list_file(game_dir, files);
  return {};
}

bool is_safe_list_name(std::string_view name) { return !name_fault(name, kListNameRules); }

std::optional<std::string> game_file_relative(std::string_view name) {
  // A safe name is relative and has no "." or ".." piece: it stays below the folder.
  if (!is_safe_list_name(name)) return std::nullopt;
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

std::optional<std::filesystem::path> game_file_path(const std::filesystem::path& game_dir, std::string_view name) {
  auto relative = game_file_relative(name);
  if (!relative) return std::nullopt;
  return game_dir / *relative;
}

}  // namespace launcher
