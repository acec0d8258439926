// The release description that an update endpoint answers, read into what
// the check keeps of it: the version, the notes, the publication date, and
// the package either as one entry ("url" and "signature" at the top) or as a
// map of entries by platform ("platforms").
#pragma once

#include "updater_plugin/reader.hpp"
#include "updater_plugin/rfc3339.hpp"
#include "updater_plugin/semver.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace updater_plugin {

struct PackageEntry {
  std::string url;         // an absolute URL
  std::string signature;   // base64 of a minisign signature file
  bool operator==(const PackageEntry&) const = default;
};

struct RemoteRelease {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // One entry for every platform, or the entries by platform key.
  std::variant<PackageEntry, std::map<std::string, PackageEntry>> packages;

  // A one-line description for the debug log.
  std::string describe() const;
};

// Reads a release description; the error is the reader's text.
Outcome<RemoteRelease> read_release(const Node& value);

}  // namespace updater_plugin
