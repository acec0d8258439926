// Semantic versions (major.minor.patch, then "-" and pre-release identifiers
// and "+" and build identifiers) and the self-update's order of them, in
// which build metadata counts too.
#pragma once

#include "updater_plugin/errors.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace updater_plugin {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;     // dot-separated identifiers, empty when none
  std::string build;   // dot-separated identifiers, empty when none

  bool operator==(const SemVer&) const = default;
  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Reads a version strictly: numbers without leading zeros, identifiers of
// ASCII letters, digits and "-", none empty, numeric pre-release identifiers
// without leading zeros. The error is the parser's message.
Outcome<SemVer> parse_semver(std::string_view text);

// The total order: major, minor, patch; then the pre-release (a version
// without one ranks higher; identifiers pairwise, numeric ones by length then
// text, numeric below alphanumeric, more identifiers higher); then the build
// metadata (numeric identifiers by their value without leading zeros, then by
// full length).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace updater_plugin
