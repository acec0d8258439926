// The settings cache: an ordered map of texts loaded from "Cache/settings.json"
// below the working directory on first use and written back after every change.
// Also the feature-switch list that the patch service names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// A file-system error as the settings cache reports it.
struct IoError {
  int code = 0;             // errno
  std::string kind;         // "NotFound", "PermissionDenied", ...
  std::string message;      // the system's text
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
  std::string describe() const;
  // The system's message followed by its error number, for display.
  std::string display() const;
};

std::optional<std::string> cache_get(std::string_view key);
std::optional<std::int32_t> get_cached_setting(std::string_view key);
std::optional<std::string> cache_get_decrypted(std::string_view key);
std::expected<void, IoError> cache_set(std::string_view key, std::string_view value);
std::expected<void, IoError> cache_set_encrypted(std::string_view key, std::string_view value);
std::expected<void, IoError> cache_save();
// Removes a key from the map (not saved; the caller saves).
void cache_remove(std::string_view key);
std::string settings_cache_path();

// Feature switches: empty until the first patch-service answer.
std::vector<std::string> func_switches();
void replace_func_switches(std::vector<std::string> names);

}  // namespace launcher
