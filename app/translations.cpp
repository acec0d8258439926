/*
 * Loads a table of texts from a JSON file once and answers lookups from it. A failed load leaves
 * the table empty, so translate then hands back the keys themselves.
 */
#include "app/translations.hpp"

#include "app/cache.hpp"
#include "app/report.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

#include <mutex>

namespace launcher {
namespace {

constexpr const char kFileName[] = "zh_CN.json";
constexpr std::size_t kMaxFile = 16 * 1024 * 1024;

}  // namespace

TranslationTable load_translation_file(const std::string& path) {
  // Stays empty after either failure below, and the parser then gets empty text.
  std::string content;
  auto read = read_whole_file(path, kMaxFile);
  if (!read) {
    log_and_report("launcher_lib::translations", "Failed to read translations file: " + read.error().display());
  } else if (!text::valid_utf8(*read)) {
    log_and_report("launcher_lib::translations", "Failed to read translations file: the file is not UTF-8 text");
  } else {
    content = std::move(*read);
  }
  // The file's shape is that of the settings file: one object of texts.
  auto members = parse_settings_text(content);
  if (!members) return {};
  return TranslationTable(std::make_move_iterator(members->begin()), std::make_move_iterator(members->end()));
}

const TranslationTable& translations_table() {
  // Threads that arrive during the first load wait for it. The table is never deleted, so returned
  // references stay valid even while the process exits.
  static std::once_flag once;
  static const TranslationTable* loaded = nullptr;
  std::call_once(once, [] { loaded = new TranslationTable(load_translation_file(kFileName)); });
  return *loaded;
}

std::string translate(std::string_view key) {
  const auto& t = translations_table();
  auto it = t.find(std::string(key));
  return it == t.end() ? std::string(key) : it->second;
}

// Looks among the keys, not the translated texts.
bool has_translation(std::string_view text) { return translations_table().contains(std::string(text)); }

}  // namespace launcher
