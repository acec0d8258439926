// RFC 3339 date and time with an offset, as release descriptions carry them:
// strict reading and the canonical writing.
#pragma once

#include "updater_plugin/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace updater_plugin {

struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;   // east of UTC
  bool operator==(const DateTime&) const = default;
};

// YYYY-MM-DD, one separator character of any kind, hh:mm:ss, an optional "."
// with digits (more than nine are read and dropped), then "Z", "z" or
// "+hh:mm" / "-hh:mm" (hours below 24), and nothing after it. Fields must
// name a real date and time. The error is the parser's message.
Outcome<DateTime> parse_rfc3339(std::string_view text);

// YYYY-MM-DDThh:mm:ss, ".digits" only for a fraction that is not zero
// (trailing zeros dropped), then "Z" or "+hh:mm" / "-hh:mm". Nothing for a
// year outside 0-9999 or an offset with seconds.
Outcome<std::string> format_rfc3339(const DateTime& value);

}  // namespace updater_plugin
