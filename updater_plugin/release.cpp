/*
 * Reads a release description into a RemoteRelease and writes one as a log line. read_release has
 * read_fields fill the version and notes directly and the other values into locals, because the
 * date must still be parsed and the form of the package depends on which fields hold a value. An
 * error in one part, even in the entry of a single platform, refuses the whole description.
 */
#include "updater_plugin/release.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace updater_plugin {
namespace {

// Each leading "v" is dropped, so "v1.2.3" and "vv1.2.3" both give 1.2.3, while a capital "V"
// stays and makes parse_semver fail.
Outcome<SemVer> read_version(const Node& v) {
  auto text = read_string(v);
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  while (s.starts_with('v')) s.remove_prefix(1);
  return parse_semver(s);
}

Outcome<std::optional<std::string>> read_optional_url(const Node& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto url = read_url(v);
  if (!url) return std::unexpected(url.error());
  return std::optional<std::string>(std::move(*url));
}

Outcome<PackageEntry> read_entry(const Node& v) {
  PackageEntry entry;
  auto read = read_fields(v,
                          {{"url", {"url"}, into(entry.url, read_url)},
                           {"signature", {"signature"}, into(entry.signature, read_string)}},
                          "struct ReleaseManifestPlatform");
  if (!read) return std::unexpected(read.error());
  // The flags follow the order of the field list above: 0 is the URL, 1 the signature. Reordering
  // that list means changing these indexes too.
  if (!(*read)[0]) return fail(ErrorKind::Other, "missing field `url`");
  if (!(*read)[1]) return fail(ErrorKind::Other, "missing field `signature`");
  return entry;
}

using PlatformMap = std::optional<std::map<std::string, PackageEntry>>;

// A null gives no map, so read_release falls back to the top-level package; an empty object gives
// a map that is present but has no entries.
Outcome<PlatformMap> read_platforms(const Node& v) {
  if (v.is_null()) return PlatformMap();
  if (!v.is_object) return fail(ErrorKind::Other, invalid_type(v, "a map"));
  std::map<std::string, PackageEntry> out;
  for (const auto& [target, value] : v.members) {
    auto entry = read_entry(value);
    if (!entry) return std::unexpected(entry.error());
    out.insert_or_assign(target, std::move(*entry));   // a target named twice: the later entry counts
  }
  return PlatformMap(std::move(out));
}

}  // namespace

// Signatures are left out, and a platform map is shown by its keys alone, in sorted order. A date
// that cannot be written appears as "?".
std::string RemoteRelease::describe() const {
  std::string out = fmt::format("RemoteRelease {{ version: {}, notes: {}, pub_date: {}, ", version.text(),
                                notes ? launcher::text::debug_quote(*notes) : "None",
                                pub_date ? format_rfc3339(*pub_date).value_or("?") : "None");
  if (const auto* one = std::get_if<PackageEntry>(&packages)) {
    out += fmt::format("url: {} }}", one->url);
  } else {
    std::string keys;
    for (const auto& [key, entry] : std::get<1>(packages)) keys += (keys.empty() ? "" : ", ") + key;
    out += fmt::format("platforms: [{}] }}", keys);
  }
  return out;
}

Outcome<RemoteRelease> read_release(const Node& value) {
  RemoteRelease release;
  std::optional<std::string> pub_date, url, signature;
  PlatformMap platforms;
  // An array is accepted too, but only with exactly six values in this order.
  auto read = read_fields(value,
                          {{"version", {"version", "name"}, into(release.version, read_version)},
                           {"notes", {"notes"}, into(release.notes, read_optional_string)},
                           {"pub_date", {"pub_date"}, into(pub_date, read_optional_string)},
                           {"platforms", {"platforms"}, into(platforms, read_platforms)},
                           {"url", {"url"}, into(url, read_optional_url)},
                           {"signature", {"signature"}, into(signature, read_optional_string)}},
                          "struct RemoteRelease");
  if (!read) return std::unexpected(read.error());
  if (!(*read)[0]) return fail(ErrorKind::Other, "missing field `version`");
  // Null and a missing key both skip this step, but an empty string is parsed and refused.
  if (pub_date) {
    auto date = parse_rfc3339(*pub_date);
    if (!date) return fail(ErrorKind::Other, "invalid value for `pub_date`: " + date.error().text);
    release.pub_date = *date;
  }
  // The platform map wins when both forms are given. The top-level URL and signature are then
  // unused, though read_fields has already refused them if they were malformed.
  if (platforms) {
    release.packages = std::move(*platforms);
  } else {
    if (!url) return fail(ErrorKind::Other, "the `url` field was not set on the updater response");
    if (!signature) return fail(ErrorKind::Other, "the `signature` field was not set on the updater response");
    release.packages = PackageEntry{std::move(*url), std::move(*signature)};
  }
  return release;
}

}  // namespace updater_plugin
