// The page's small utility commands: file reads and writes inside the working
// directory, the page's log sink, opening a web address with the system's
// handler, and the page's access to the settings cache; and their rows of the
// command table.
#pragma once

#include "app/command_table.hpp"
#include "base/error.hpp"
#include "base/outside_name.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The rules of the page's paths: a path is resolved on disk (absolute or
// relative, "." and ".." and symbolic links followed) and must land inside
// the working directory, so the name itself is only refused for a NUL; "\"
// is a character of a name as the file system has it.
inline constexpr NameRules kPagePathRules{.backslash = NameRules::Backslash::Character,
                                          .refuse_controls = false,
                                          .placed_by_resolving = true};

// The path resolved against the working directory ("." and ".." and symbolic
// links followed), when it stays inside it; otherwise the refusal text.
Outcome<std::filesystem::path> resolve_inside_working_dir(std::string_view path);

// The bytes of a regular file. Errors are the system's text and number.
Outcome<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);
// True when the path names an existing file or folder inside the working
// directory; a path outside it answers false (the refusal is logged).
bool file_exists(const std::string& path);
// Writes the bytes to a temporary file beside the file and renames it over the
// file (a failed write leaves the old one whole); parent folders are not created.
Outcome<void> write_binary_file(const std::string& path, const std::vector<std::uint8_t>& data);
Outcome<void> write_text_file(const std::string& path, const std::string& data);

// One record of the page's log under "launcher_lib": "<level>: <msg>" at the
// level the text names ("print" writes the line to standard output instead).
// Line breaks in either text are escaped, so one call is one line.
void log_message(const std::string& msg, const std::string& level);
std::string escape_line_breaks(std::string_view text);

// Hands an http or https address to the system's handler and waits for it.
Outcome<void> open_url(const std::string& url);

// "set" (an empty value removes the key; format "-s" stores it protected) and
// "get" (format "-s" reads it protected) on the settings cache.
Outcome<std::string> cache_command(const std::string& cmd, const std::string& key, const std::string& value,
                                   const std::string& format);

// The rows of read_file_bytes, log_message, file_exists, write_binary_file,
// write_text_file and open_url; and the row of cache_command.
std::vector<CommandRow> file_command_rows();
std::vector<CommandRow> settings_command_rows();

}  // namespace launcher
