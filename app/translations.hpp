// Error texts looked up by key in "zh_CN.json" in the working directory.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// The text of the key, or the key itself.
std::string translate(std::string_view key);
bool has_translation(std::string_view text);

}  // namespace launcher
