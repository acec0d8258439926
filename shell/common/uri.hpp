// Small helpers for the page-file server of both backends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Decodes %XX escapes of a request path ("+" stays "+"). Nothing for a
// malformed escape or an escape of a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace shell
