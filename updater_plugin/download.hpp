// The package download: one GET of the release's package into memory, the
// page told of its progress (Started, Progress per received piece, Finished),
// then the signature check. Only a package that passed it is kept.
#pragma once

#include "base/runtime.hpp"
#include "updater_plugin/updater.hpp"
#include "updater_plugin/verify.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace updater_plugin {

// The download command's own arguments beside the update's id and channel.
struct DownloadArgs {
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;   // replaces the update's headers
  std::optional<std::uint64_t> timeout_ms;
};

// The update as the download uses it: the given headers in place of its own
// (a name given twice keeps both; kInvalidHeaderName / kInvalidHeaderValue
// for a refused pair) and the given time-out.
Outcome<Update> with_download_args(Update update, const DownloadArgs& args);

// The length a "Content-Length" header announces: visible ASCII digits, else nothing.
std::optional<std::uint64_t> announced_length(const Headers& headers);

// The messages of the page channel.
nlohmann::json started_event(std::optional<std::uint64_t> content_length);
nlohmann::json progress_event(std::uint64_t chunk_length);
nlohmann::json finished_event();

// Downloads the update's package with its events on `send` and checks its
// signature against the update's configured key.
launcher::rt::Task<Outcome<std::shared_ptr<VerifiedPackage>>> download_package(
    Update update, std::function<void(const nlohmann::json&)> send);

}  // namespace updater_plugin
