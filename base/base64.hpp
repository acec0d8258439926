// Base64 decoding of texts from outside (the self-update's key and signatures,
// a WebDriver's screenshots in the tests): standard base64 ("A"-"Z", "a"-"z",
// "0"-"9", "+", "/") with canonical "=" padding and nothing else (no line
// breaks, no blanks, no unused bits set in the last symbol).
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace launcher {

// The decoded bytes. Errors: "Invalid symbol <byte>, offset <i>.", "Invalid
// input length: <n>", "Invalid last symbol <byte>, offset <i>.", "Invalid
// padding".
Outcome<std::string> decode_base64(std::string_view text);

}  // namespace launcher
