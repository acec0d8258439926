// What the self-update's commands share: the plug-in's managed record, the
// found release (`Update`, kept in the calling page's resource table between
// the commands), the request headers and the HTTP requests of the check and
// the download.
#pragma once

#include "platform/http.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/errors.hpp"
#include "updater_plugin/rfc3339.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater_plugin {

// The log target of the self-update.
inline constexpr std::string_view kLogTarget = "updater_plugin::updater";
// The User-Agent of the self-update's requests.
inline constexpr std::string_view kUserAgent = "tessarine-updater/1.0.0";

using Headers = platform::http::Headers;   // names compare without regard to case

// Limits of the self-update's transfers, given when the plug-in is created.
struct Limits {
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;   // the package is refused beyond this
  std::uint64_t max_release_bytes = 16ull * 1024 * 1024;    // and the release description beyond this
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{60'000};          // no byte moved for this long
};

// The plug-in's record, built once at start and read by every command.
struct UpdaterState {
  Config config;
  Headers headers;   // extra request headers (none in this launcher)
  Limits limits;
};

// The found release with everything the download and the hand-off need.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<DateTime> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  nlohmann::ordered_json raw_json;   // the release description as it came, keys in its order
  std::string target;
  std::string app_name;
  std::filesystem::path extract_path;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_exe_args;
  Config config;
  Headers headers;
  std::optional<std::string> proxy;
  std::optional<std::chrono::milliseconds> timeout;
  Limits limits;
};

// A header name is a token; a value holds no control character but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Sets a header, replacing every earlier value of the name.
void set_header(Headers& headers, std::string name, std::string value);
bool has_header(const Headers& headers, std::string_view name);

// Reads a "headers" argument: a list of [name, value] text pairs. The error
// names what is wrong with its shape.
Outcome<std::vector<std::pair<std::string, std::string>>> header_pairs(const nlohmann::json& value);

// A GET of `url` as the self-update sends it: its User-Agent and headers, the
// whole-request time-out when given, the proxy for every scheme when given
// (else the system's), the connect and stall time-outs, and redirects only to
// https unless plain transport is allowed. Fails for a proxy the client cannot
// speak.
Outcome<platform::http::Request> self_update_request(std::string url, const Headers& headers,
                                                   const std::optional<std::chrono::milliseconds>& timeout,
                                                   const std::optional<std::string>& proxy, bool allow_plain_http,
                                                   const Limits& limits);

}  // namespace updater_plugin
