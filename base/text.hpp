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

// Where a text stops being well-formed UTF-8: the number of valid leading
// bytes and the length of the invalid sequence there (1 to 3 bytes), or no
// length when the text ends inside a sequence that could still be completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// The text with each invalid sequence (as utf8_error measures it, an
// incomplete one at the end included) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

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

// The text for one log line: the debug form without its quotes. Control
// characters (line breaks included), quotes and backslashes are written as
// escapes, so that a text from outside cannot start a line of its own;
// everything else stays as it is.
std::string escape_controls(std::string_view text);

// ASCII case folding: only the letters A-Z change; every other byte (UTF-8
// sequences included) stays as it is.
std::string ascii_lower(std::string_view text);
bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace launcher::text
