#include "app/cache.hpp"

#include "app/encryptor.hpp"
#include "app/report.hpp"
#include "base/crypto.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/working_dir.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace launcher {
namespace {

constexpr const char kTarget[] = "launcher_lib::cache";
constexpr const char kRelativePath[] = "Cache/settings.json";
// A settings file is a few hundred bytes; anything beyond this is not one.
constexpr std::size_t kMaxSettingsFile = 8 * 1024 * 1024;

// Hex text to bytes, or the decoder's description of the fault.
Outcome<std::string> decode_hex(std::string_view s) {
  if (s.size() % 2 != 0) return fail(ErrorKind::Other, "Odd number of digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]);
    int lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      auto shown = text::characters(s.substr(at)).front();
      return fail(ErrorKind::Other, "Invalid character '" + std::string(shown) + "' at position " + std::to_string(at));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The error of a change that would make the file too large for a later start
// to load.
Error too_large_error() {
  return io_error_custom(ErrorKind::TooLarge,
                         "设置文件将超过 " + std::to_string(kMaxSettingsFile) + " 字节，启动时无法读取，未保存");
}

// Closes an unreadable settings file to its owner before it is kept (a link
// is not followed; it is kept as it is).
void make_owner_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// A free name beside the settings file for keeping an unreadable one.
std::string backup_name(const std::string& path) {
  std::string name = path + ".bak";
  for (int i = 2; entry_exists(name) && i < 10000; ++i) name = path + ".bak." + std::to_string(i);
  return name;
}

}  // namespace

// ---- the settings file -----------------------------------------------------

std::optional<SettingsMap> parse_settings_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!text::valid_utf8(text)) return std::nullopt;
  // The parser would end the text at a NUL byte and take what comes before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  SettingsMap map;
  for (auto& [key, member] : value.items()) {
    if (!member.is_string()) return std::nullopt;
    map.emplace(key, member.get<std::string>());
  }
  return map;
}

std::string format_settings_text(const SettingsMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    text::append_json_string(out, key);
    out += ": ";
    text::append_json_string(out, value);
  }
  out += "\n}";
  return out;
}

std::optional<std::int32_t> parse_setting_number(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = value.front() == '+' ? value.substr(1) : value;
  std::int32_t out = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return out;
}

std::string prepare_settings_path(std::string path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (!std::filesystem::exists(p, ec) && p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) log_and_report(kTarget, "无法创建缓存目录: " + io_error_from_errno(ec.value()).display());
  }
  return path;
}

std::string settings_cache_path() {
  const std::string dir = working_dir();
  std::string joined = dir.empty() ? std::string(kRelativePath) : (std::filesystem::path(dir) / kRelativePath).string();
  return prepare_settings_path(std::move(joined));
}

// ---- the store -------------------------------------------------------------

namespace {

struct SettingsData {
  SettingsMap map;
  bool keep_old_file = false;   // the file exists but did not load: keep it before the first save
};

// Writes the map's text (under the map's lock), keeping an unreadable old file first.
Outcome<void> write_settings(const std::string& store_path, SettingsData& data, const std::string& text) {
  const std::string path = prepare_settings_path(store_path);
  if (data.keep_old_file) {
    if (entry_exists(path)) {
      std::string kept = backup_name(path);
      // The old file may hold the same secrets as the new one.
      make_owner_only(path);
      if (std::rename(path.c_str(), kept.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
      log::warn(kTarget, "无法读取的缓存文件已保留为: {}", kept);
    }
    data.keep_old_file = false;
  }
  return replace_file(path, text, FileAccess::OwnerOnly);
}

// A value that would make the file larger than a start loads is refused and
// the map stays as it was; otherwise the map takes it and is saved (the value
// stays in memory when the save fails).
Outcome<void> put_setting(const std::string& store_path, SettingsData& data, std::string key,
                          std::string value) {
  std::optional<std::string> old;
  if (auto it = data.map.find(key); it != data.map.end()) old = it->second;
  data.map.insert_or_assign(key, std::move(value));
  std::string text = format_settings_text(data.map);
  if (text.size() > kMaxSettingsFile) {
    if (old)
      data.map.insert_or_assign(key, std::move(*old));
    else
      data.map.erase(key);
    return std::unexpected(too_large_error());
  }
  return write_settings(store_path, data, text);
}

}  // namespace

struct SettingsStore::State {
  std::string path;
  Guarded<SettingsData> data;
};

SettingsStore::SettingsStore(std::string path) : state_(std::make_unique<State>()) {
  state_->path = prepare_settings_path(std::move(path));
  auto guard = state_->data.lock();
  // A file that could not be opened or read is kept aside at the first save;
  // a missing one is not.
  auto keep_unless_missing = [&](const Error& error) {
    guard->keep_old_file = error.kind != ErrorKind::NotFound && entry_exists(state_->path);
  };
  auto file = ReadableFile::open(state_->path);
  if (!file) {
    log::warn(kTarget, "无法打开缓存文件: {}", file.error().display());
    keep_unless_missing(file.error());
    return;
  }
  auto content = file->read_all(kMaxSettingsFile);
  if (!content) {
    log::warn(kTarget, "无法读取缓存文件，以空设置启动: {}", content.error().display());
    keep_unless_missing(content.error());
    return;
  }
  if (auto map = parse_settings_text(*content)) {
    guard->map = std::move(*map);
  } else if (!content->empty()) {
    log::warn(kTarget, "缓存文件不是有效的设置，以空设置启动，首次保存前保留原文件: {}", state_->path);
    guard->keep_old_file = true;
  }
}

SettingsStore::~SettingsStore() = default;

const std::string& SettingsStore::path() const { return state_->path; }

std::optional<std::string> SettingsStore::get(std::string_view key) {
  auto guard = state_->data.lock();
  auto it = guard->map.find(std::string(key));
  if (it == guard->map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> SettingsStore::get_number(std::string_view key) {
  auto value = get(key);
  if (!value) return std::nullopt;
  return parse_setting_number(*value);
}

std::optional<std::string> SettingsStore::get_decrypted(std::string_view key) {
  auto guard = state_->data.lock();
  auto it = guard->map.find(std::string(key));
  if (it == guard->map.end()) return std::nullopt;
  const std::string& stored = it->second;
  std::string bytes;
  if (auto decoded = decode_hex(stored)) {
    bytes = std::move(*decoded);
  } else {
    log_and_report(kTarget, "fail to decode " + std::string(key) + " v " + decoded.error().text);
    bytes = stored;
  }
  std::string plain = decrypt_bytes(bytes);
  if (auto bad = text::first_invalid_utf8(plain)) {
    log_and_report(kTarget, "fail to decode key " + std::string(key) + " to str invalid utf-8 sequence at byte " +
                                std::to_string(*bad));
    return std::nullopt;
  }
  return plain;
}

Outcome<void> SettingsStore::set(std::string_view key, std::string_view value) {
  auto guard = state_->data.lock();
  return put_setting(state_->path, *guard, std::string(key), std::string(value));
}

Outcome<void> SettingsStore::set_encrypted(std::string_view key, std::string_view value) {
  auto guard = state_->data.lock();
  return put_setting(state_->path, *guard, std::string(key), to_hex(encrypt_bytes(value)));
}

Outcome<void> SettingsStore::save() {
  auto guard = state_->data.lock();
  std::string text = format_settings_text(guard->map);
  if (text.size() > kMaxSettingsFile) return std::unexpected(too_large_error());
  return write_settings(state_->path, *guard, text);
}

void SettingsStore::remove(std::string_view key) { state_->data.lock()->map.erase(std::string(key)); }

SettingsMap SettingsStore::entries() { return state_->data.lock()->map; }

SettingsStore& settings_cache() {
  static SettingsStore* store = new SettingsStore(settings_cache_path());
  return *store;
}

// ---- the process-wide cache ------------------------------------------------

std::optional<std::string> cache_get(std::string_view key) { return settings_cache().get(key); }
std::optional<std::int32_t> get_cached_setting(std::string_view key) { return settings_cache().get_number(key); }
std::optional<std::string> cache_get_decrypted(std::string_view key) { return settings_cache().get_decrypted(key); }
Outcome<void> cache_set(std::string_view key, std::string_view value) {
  return settings_cache().set(key, value);
}
Outcome<void> cache_set_encrypted(std::string_view key, std::string_view value) {
  return settings_cache().set_encrypted(key, value);
}
Outcome<void> cache_save() { return settings_cache().save(); }
void cache_remove(std::string_view key) { settings_cache().remove(key); }

}  // namespace launcher
