// Small helpers on text shared by every layer: UTF-8 validation, code points,
// JSON string literals, the debug form of a text, and ASCII case folding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::text {

// The byte index of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included), or
// nothing when the whole text is well formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

// The text cut into its characters (code points), each as its UTF-8 bytes. A
// byte that does not start a well-formed sequence counts as one character.
std::vector<std::string_view> characters(std::string_view text);

// Appends `s` to `out` as a JSON string literal: in double quotes, with the
// two-character escapes for '"', '\\' and \b \f \n \r \t, \u00XX for the other
// control characters, and every other byte as it is.
void append_json_string(std::string& out, std::string_view s);

// A text in debug form, as log lines show names and paths: in double quotes,
// with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// The same escapes of control characters without the quotes (quotes and
// backslashes stay as they are): outside text inside a log line, which then
// cannot break the line or forge another record.
std::string escape_controls(std::string_view text);

// ASCII case folding: only the letters A-Z change; every other byte (UTF-8
// sequences included) stays as it is.
std::string ascii_lower(std::string_view text);
bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace launcher::text
