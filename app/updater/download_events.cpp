#include "app/updater/download_events.hpp"

#include "app/context.hpp"
#include "app/report.hpp"
#include "base/log.hpp"

#include <nlohmann/json.hpp>

namespace launcher {
namespace {
constexpr char kTarget[] = "launcher_lib::app_handler";
}

void emit_download_progress(const DownloadProgress& progress) {
  auto text = progress_text(progress);
  log::debug(kTarget, "update download {}", text);
  auto app = get_app_handle();
  if (!app) {
    log::warn(kTarget, "App handle is not available, cannot send download progress");
    return;
  }
  auto sent = app->emit("update_downloader", nlohmann::json(std::move(text)));
  if (!sent) log_and_report(kTarget, "Failed to emit update_downloader event " + sent.error());
}

void emit_download_errors(std::size_t failed_count, std::string_view kind, std::string_view error) {
  auto app = get_app_handle();
  if (!app) {
    log::warn(kTarget, "App handle is not available, cannot propagate download errors");
    return;
  }
  auto sent = app->emit("download_errors", nlohmann::json(download_errors_text(failed_count, kind, error)));
  if (!sent) log_and_report(kTarget, "Failed to emit download_errors event " + sent.error());
}

}  // namespace launcher
