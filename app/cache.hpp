// The settings cache: an ordered map of texts loaded from "Cache/settings.json"
// below the working directory on first use and written back after every change.
#pragma once

#include "base/error.hpp"
#include "base/file_io.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

std::optional<std::string> cache_get(std::string_view key);
std::optional<std::int32_t> get_cached_setting(std::string_view key);
std::optional<std::string> cache_get_decrypted(std::string_view key);
Outcome<void> cache_set(std::string_view key, std::string_view value);
Outcome<void> cache_set_encrypted(std::string_view key, std::string_view value);
Outcome<void> cache_save();
// Removes a key from the map (not saved; the caller saves).
void cache_remove(std::string_view key);
std::string settings_cache_path();

// ---- the settings file -----------------------------------------------------

// Keys in the byte order of their UTF-8 text.
using SettingsMap = std::map<std::string, std::string>;

// The members of a settings file's text: one JSON object of JSON strings, white
// space around it allowed; a later duplicate member wins. Nothing when the text
// is unusable (not UTF-8, a byte-order mark, any other shape, trailing data).
std::optional<SettingsMap> parse_settings_text(std::string_view text);

// The file's layout: "{", one member a line indented by two blanks, "}" with no
// line break after it; "{}" for an empty map.
std::string format_settings_text(const SettingsMap& map);

// An optional sign and decimal digits, nothing else, within the signed 32-bit range.
std::optional<std::int32_t> parse_setting_number(std::string_view value);

// Creates the folder of a settings file that does not exist yet (logged and
// reported on failure) and answers the path unchanged.
std::string prepare_settings_path(std::string path);

// One settings map on one file, loaded when the store is made. The process-wide
// cache behind cache_get and the others is the store on settings_cache_path().
class SettingsStore {
 public:
  explicit SettingsStore(std::string path);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::string& path() const;
  std::optional<std::string> get(std::string_view key);
  std::optional<std::int32_t> get_number(std::string_view key);
  std::optional<std::string> get_decrypted(std::string_view key);
  Outcome<void> set(std::string_view key, std::string_view value);
  Outcome<void> set_encrypted(std::string_view key, std::string_view value);
  Outcome<void> save();
  void remove(std::string_view key);
  SettingsMap entries();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

SettingsStore& settings_cache();

}  // namespace launcher
