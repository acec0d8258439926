// Error texts looked up by key in "zh_CN.json" in the working directory.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace launcher {

using TranslationTable = std::unordered_map<std::string, std::string>;

// The text of the key, or the key itself.
std::string translate(std::string_view key);
bool has_translation(std::string_view text);

// The table, loaded from "zh_CN.json" at the first call of any of these three
// and never reloaded (empty when the file cannot be read or is unusable).
const TranslationTable& translations_table();

// Reads one translations file: a file that cannot be read is logged and
// reported and gives an empty table; one that is not a JSON object of texts
// gives an empty table without a word.
TranslationTable load_translation_file(const std::string& path);

}  // namespace launcher
