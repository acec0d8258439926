// Absolute URLs as a web browser reads them: the scheme, and for the schemes
// with an authority the host and the port. Used where the launcher decides
// whether an address it was given is usable (the patch-service address of the
// command line, the self-update endpoints).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct UrlParts {
  std::string scheme;                  // lower case, without ":"
  std::optional<std::string> host;     // as serialised: lower-case domain, dotted IPv4, "[...]" IPv6
  std::optional<std::uint16_t> port;   // only when written and not the scheme's default
};

// Parses `input` as an absolute URL with no base. The error is the reason
// ("relative URL without a base", "empty host", "invalid port number", ...).
std::expected<UrlParts, std::string> parse_absolute_url(std::string_view input);

}  // namespace launcher
