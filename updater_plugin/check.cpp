/*
 * Turns the updater's state and the page's arguments into settings, then asks the endpoints one
 * after another for a release description and builds an Update from the first one that can be
 * read. The settings are made first, because they hold the parsed running version, the platform
 * key and the install folder that the later steps rely on. Each endpoint's placeholders are filled
 * in before its request is sent. The release must then pass the version rule and have a package
 * for the platform key. The resulting Update carries the configuration, headers, proxy and limits
 * along for the download.
 */
#include "updater_plugin/check.hpp"

#include "base/log.hpp"
#include "platform/url.hpp"
#include "updater_plugin/endpoint_override.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace updater_plugin {
namespace {

namespace http = platform::http;
namespace log = launcher::log;

bool is_c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) { return is_c0_or_high(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) {
  return is_c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

// A percent sign is in none of the three sets, so a sequence such as %41 that is already encoded
// passes through unchanged instead of becoming %2541.
template <class Set>
void append_encoded(std::string& out, std::string_view part, Set in_set) {
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

// The address as the URL parser writes it back: blanks around it and tabs or
// line breaks in it gone, the path, the query and the fragment percent-encoded
// by their sets (braces in the path become %7B and %7D, in the query they stay).
std::string url_text(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  // Without a scheme there is nothing to split, so the text goes back unencoded and the caller's
  // URL parser decides on it.
  std::size_t start = input.find(':');
  if (start == std::string::npos) return input;
  start += 1;
  const bool authority = input.compare(start, 2, "//") == 0;
  if (authority) start = std::min(input.find_first_of("/?#", start + 2), input.size());
  std::string out = input.substr(0, start);
  std::string_view rest = std::string_view(input).substr(start);
  // The fragment is cut off before the query is looked for, as a question mark behind the hash
  // belongs to the fragment.
  auto hash = rest.find('#');
  std::string_view before_hash = rest.substr(0, hash);
  auto question = before_hash.find('?');
  std::string_view path = before_hash.substr(0, question);
  if (authority && path.empty()) out += "/";
  append_encoded(out, path, in_path_set);
  if (question != std::string_view::npos) {
    out += "?";
    append_encoded(out, before_hash.substr(question + 1), in_query_set);
  }
  if (hash != std::string_view::npos) {
    out += "#";
    append_encoded(out, rest.substr(hash + 1), in_fragment_set);
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again and the loop ends. The pattern must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

Outcome<CheckSettings> prepare_check(const UpdaterState& state, const CheckArgs& args, const RunningLauncher& launcher) {
  CheckSettings s;
  s.config = state.config;
  s.headers = state.headers;
  s.limits = state.limits;
  s.app_name = launcher.app_name;
  auto current = parse_semver(launcher.version);
  if (!current) return fail(ErrorKind::Other, "the launcher's version is no semantic version: " + current.error().text);
  s.current_version = std::move(*current);
  if (s.config.windows) s.installer_args = s.config.windows->installer_args;
  s.current_exe_args = launcher.args;

  // Name and value are both checked before the header is set, and the first refused one ends the
  // preparation.
  for (const auto& [name, value] : args.headers) {
    if (!valid_header_name(name)) return fail(ErrorKind::Other, std::string(kInvalidHeaderName));
    if (!valid_header_value(value)) return fail(ErrorKind::Other, std::string(kInvalidHeaderValue));
    set_header(s.headers, name, value);
  }
  if (args.timeout_ms) s.timeout = std::chrono::milliseconds(*args.timeout_ms);
  if (args.proxy) {
    if (auto url = platform::url::read(*args.proxy); !url) return std::unexpected(url.error());
    s.proxy = *args.proxy;
  }
  // A target named by the page serves unchanged as both the placeholder's value and the package
  // key. Without one they differ: the target is "windows" and the key is "windows-x86_64" with the
  // default arch.
  if (args.target) s.target = s.platform_key = *args.target;
  s.allow_downgrades = args.allow_downgrades;
  s.endpoints = s.config.endpoints;
  // This looks at the configured list only; the override is read later, in the check itself, so an
  // empty configuration fails even where an override would name endpoints.
  if (s.endpoints.empty()) return fail(ErrorKind::Other, std::string(kNoEndpoints));
  if (!args.target) {
    s.target = "windows";
    s.platform_key = "windows-" + s.arch;
  }
  if (!launcher.executable) return std::unexpected(launcher.executable.error());
  auto folder = launcher.executable->parent_path();
  // A bare file name such as "app.exe" has an empty parent path and is refused here, before any
  // request is made.
  if (folder.empty() || !launcher.executable->has_parent_path()) return fail(ErrorKind::Other, std::string(kNoExtractPath));
  s.extract_path = folder;
  return s;
}

// The plus sign of build metadata is encoded because many servers read it as a space in a query:
// 1.2.0+5 becomes 1.2.0%2B5.
std::string encode_version(std::string_view version) {
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '+' || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Outcome<std::string> endpoint_url(std::string_view endpoint, std::string_view version, std::string_view target,
                                  std::string_view arch) {
  const std::string encoded = encode_version(version);
  // The address is normalised before the placeholders are filled in, so both forms can occur:
  // braces in the path are now %7B and %7D, those in the query are still braces. Only the version
  // is encoded; target and arch go in as given. The parser below sees the finished address.
  std::string url = url_text(endpoint);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", encoded);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "{{current_version}}", encoded);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  if (auto parsed = platform::url::read(url); !parsed) return std::unexpected(parsed.error());
  return url;
}

// compare_semver also counts build metadata, so 1.2.0+2 replaces 1.2.0+1. With downgrades allowed,
// 1.2.0 may replace 1.3.0, but an equal version is still not taken.
bool release_taken(const SemVer& release, const SemVer& current, bool allow_downgrades) {
  if (allow_downgrades) return release != current;
  return compare_semver(release, current) > 0;
}

Outcome<PackageEntry> choose_package(const RemoteRelease& release, const std::string& platform_key) {
  // A release with a single package applies to every platform, so the key is not looked at.
  // Otherwise the map is the variant's second alternative.
  if (const auto* one = std::get_if<PackageEntry>(&release.packages)) return *one;
  const auto& map = std::get<1>(release.packages);
  auto it = map.find(platform_key);
  if (it == map.end()) return fail(ErrorKind::Other, platform_missing_text(platform_key));
  return it->second;
}

// The settings are taken by value so that they live in the coroutine's frame across the wait for
// each response.
launcher::rt::Task<Outcome<std::optional<Update>>> check_for_launcher_update(CheckSettings settings) {
  Headers headers = settings.headers;
  // The default Accept goes into the local copy only; the Update gets the settings' own headers
  // without it.
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

  std::vector<std::string> endpoints = settings.endpoints;
  if (auto named = update_endpoints_override()) endpoints = std::move(*named);

  const std::string version_text = settings.current_version.text();
  // Holds the latest transport failure or unreadable description while the walk goes on. An
  // unsuccessful status is only logged: if one endpoint is unreachable and the next answers 500,
  // the first one's error is reported, and if all answer 500 it is kNoRelease.
  std::optional<Error> remembered;
  std::optional<RemoteRelease> release;
  nlohmann::ordered_json raw;
  for (const auto& endpoint : endpoints) {
    auto url = endpoint_url(endpoint, version_text, settings.target, settings.arch);
    if (!url) co_return std::unexpected(url.error());
    log::info(kLogTarget, "checking for updates {}", *url);
    auto request = self_update_request(*url, headers, settings.timeout, settings.proxy,
                                       settings.config.dangerous_insecure_transport_protocol, settings.limits);
    if (!request) co_return std::unexpected(request.error());

    // The body is kept up to the description's limit; a larger one stops the transfer.
    auto body = std::make_shared<std::string>();
    // Shared with the body callback, which moves away with the request, while this coroutine reads
    // both values after the transfer.
    auto too_large = std::make_shared<bool>(false);
    const std::uint64_t limit = settings.limits.max_release_bytes;
    request->on_body = [body, too_large, limit](std::string_view chunk) {
      // Tested before appending, so the buffer never grows past the limit; a body of exactly the
      // limit is accepted.
      if (body->size() + chunk.size() > limit) {
        *too_large = true;
        return false;
      }
      body->append(chunk);
      return true;
    };
    auto sent = http::send(std::move(*request));
    auto response = co_await std::move(sent);
    // Comes before the response is looked at, so a transfer stopped by the callback ends the check
    // with its own message instead of moving on to the next endpoint.
    if (*too_large)
      co_return fail(ErrorKind::Other,
          fmt::format("error decoding response body: the release description is larger than {} bytes", limit));
    if (!response) {
      log::error(kLogTarget, "failed to check for updates: {}", response.error().text);
      remembered = Error{ErrorKind::Other, response.error().text};
      continue;
    }
    const int status = response->status;
    if (status < 200 || status > 299) {
      log::error(kLogTarget, "update endpoint did not respond with a successful status code {}", status);
      continue;
    }
    // 204 passes the 2xx test above and means no update. It ends the walk at once, even when an
    // earlier endpoint failed.
    if (status == 204) {
      log::debug(kLogTarget, "update endpoint returned 204 No Content");
      co_return std::optional<Update>();
    }
    auto node = parse_node(*body);
    // A body that cannot be parsed ends the check, whereas a parsed one that is no release is
    // remembered below and the next endpoint gets its turn.
    if (!node) co_return fail(ErrorKind::Other, "error decoding response body: " + node.error().text);
    nlohmann::ordered_json value = node->to_json();
    log::debug(kLogTarget, "update response: {}", value.dump());
    auto read = read_release(*node);
    if (!read) {
      log::error(kLogTarget, "failed to deserialize update response: {}", read.error().text);
      remembered = read.error();
      continue;
    }
    log::debug(kLogTarget, "parsed release response {}", read->describe());
    release = std::move(*read);
    raw = std::move(value);
    // Forgets an earlier endpoint's failure, which would otherwise win over the release just
    // found.
    remembered.reset();
    break;
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  if (!release) co_return fail(ErrorKind::Other, std::string(kNoRelease));
  if (!release_taken(release->version, settings.current_version, settings.allow_downgrades))
    co_return std::optional<Update>();

  auto package = choose_package(*release, settings.platform_key);
  if (!package) co_return std::unexpected(package.error());
  Update update;
  update.current_version = version_text;
  update.version = release->version.text();
  update.date = release->pub_date;
  update.body = release->notes;
  update.download_url = package->url;
  update.signature = package->signature;
  update.raw_json = std::move(raw);
  update.target = settings.target;
  update.app_name = settings.app_name;
  update.extract_path = settings.extract_path;
  update.installer_args = settings.installer_args;
  update.current_exe_args = settings.current_exe_args;
  update.config = settings.config;
  update.headers = settings.headers;
  update.proxy = settings.proxy;
  update.limits = settings.limits;
  co_return std::optional<Update>(std::move(update));
}

nlohmann::ordered_json update_metadata(const Update& update, std::uint32_t rid, const std::optional<std::string>& date) {
  using Ordered = nlohmann::ordered_json;
  Ordered out = Ordered::object();
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version;
  // Date and body are written as null when missing, so the page finds the same keys in every
  // answer.
  out["date"] = date ? Ordered(*date) : Ordered(nullptr);
  out["body"] = update.body ? Ordered(*update.body) : Ordered(nullptr);
  out["rawJson"] = update.raw_json;
  return out;
}

}  // namespace updater_plugin
