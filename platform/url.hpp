// Addresses as the HTTP client reads them. Whatever the launcher decides about
// an address it was given (is it https, is its host this machine, does it
// parse at all) it decides on this reading, and the HTTP client is handed the
// normalised text of the same reading, so that the address that was checked is
// the address that is used. No scheme is ever guessed: a text without a scheme
// followed by ":" and one to three slashes is no address.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Address {
  std::string text;     // normalised: "scheme://host[:port]/path[?query][#fragment]", as the client is handed it
  std::string scheme;   // lower case
  std::string host;     // as the client connects to it: a name as written, IPv4 in dotted form,
                        // IPv6 in brackets without its zone; empty for a scheme without a host (file)
  std::optional<std::uint16_t> port;   // only when the address names one
};

// Reads an absolute address of any scheme. The error is the reader's reason
// ("Unsupported number of slashes following scheme", "Bad hostname", ...).
launcher::Outcome<Address> read(std::string_view text);

// Reads an address the HTTP client speaks: the scheme http or https and a host.
launcher::Outcome<Address> read_web(std::string_view text);

}  // namespace platform::url
