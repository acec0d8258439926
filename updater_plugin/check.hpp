// The update check: asks each update endpoint in turn (the patch service's
// list in place of the configured one once it named any) for its release
// description, stops at the first usable answer, and takes the release when
// its version should replace the running launcher's.
//
// The decisions are plain functions (the endpoint's address, the version
// rule, the package entry); `check_for_launcher_update` carries them out over
// HTTP.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "updater_plugin/release.hpp"
#include "updater_plugin/updater.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater_plugin {

// The arguments of the page's "check" (each may be missing).
struct CheckArgs {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

// What the check is run with, built afresh for every call.
struct CheckSettings {
  Config config;
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::vector<std::string> endpoints;
  SemVer current_version;
  std::string app_name;
  std::string arch = "x86_64";
  std::string target;
  std::string platform_key;
  std::filesystem::path extract_path;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_exe_args;
  bool allow_downgrades = false;
  Limits limits;
};

// Where the launcher stands: its name and version, its start arguments (its
// own path first) and the path of its executable (or why it is not known).
struct RunningLauncher {
  std::string app_name;
  std::string version;
  std::vector<std::string> args;
  Outcome<std::filesystem::path> executable;
};

// Builds the settings; the first failure (a refused header, a proxy that is no
// URL, no configured endpoint, no executable folder) is the error.
Outcome<CheckSettings> prepare_check(const UpdaterState& state, const CheckArgs& args, const RunningLauncher& launcher);

// The version for an endpoint's address: control bytes, "+", 0x7F and every
// byte from 0x80 written as "%XX".
std::string encode_version(std::string_view version);

// The endpoint's address with its placeholders ({{current_version}},
// {{target}}, {{arch}}, also in their percent-encoded form) filled in; the
// error is the URL parser's message.
Outcome<std::string> endpoint_url(std::string_view endpoint, std::string_view version, std::string_view target,
                                  std::string_view arch);

// Whether the release is taken: newer than the running version, or, with
// downgrades allowed, any other version.
bool release_taken(const SemVer& release, const SemVer& current, bool allow_downgrades);

// The release's package for the platform key (platform_missing_text when its map has none).
Outcome<PackageEntry> choose_package(const RemoteRelease& release, const std::string& platform_key);

// Walks the endpoints; nothing when no release is to be installed.
launcher::rt::Task<Outcome<std::optional<Update>>> check_for_launcher_update(CheckSettings settings);

// The page's answer for a stored update: {rid, currentVersion, version, date,
// body, rawJson}, in this order, with rawJson in the description's own order.
nlohmann::ordered_json update_metadata(const Update& update, std::uint32_t rid, const std::optional<std::string>& date);

}  // namespace updater_plugin
