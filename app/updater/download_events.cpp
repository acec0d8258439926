/*
 * Turns what happens in a download run into event payloads and passes them to send_update_event
 * with the application handle. Both progress functions go through send_progress, which also picks
 * the event kind; failures and the end of the retries build their own JSON. Without a handle
 * nothing is sent. A failed send is logged and reported here, and callers get no result back.
 */
#include "app/updater/download_events.hpp"

#include "app/context.hpp"
#include "app/report.hpp"
#include "app/updater/update_records.hpp"
#include "base/log.hpp"

#include <nlohmann/json.hpp>

namespace launcher {
namespace {
constexpr char kTarget[] = "launcher_lib::app_handler";

void send_progress(const DownloadProgress& progress, bool run_start) {
  auto text = progress_text(progress);
  log::debug(kTarget, "update download {}", text);
  auto app = get_app_handle();
  if (!app) {
    log::warn(kTarget, "App handle is not available, cannot send download progress");
    return;
  }
  // run_start is tested first, so a first record that is already complete still goes out as
  // RunStarted.
  const auto kind = run_start            ? UpdateEvent::RunStarted
                    : progress.complete ? UpdateEvent::RunComplete
                                        : UpdateEvent::Progress;
  auto sent = send_update_event(*app, kind, std::move(text));
  if (!sent) log_and_report(kTarget, "Failed to emit update_downloader event " + sent.error().text);
}

}  // namespace

void emit_download_run_start(const DownloadProgress& progress) { send_progress(progress, true); }

void emit_download_progress(const DownloadProgress& progress) { send_progress(progress, false); }

void emit_download_errors(std::size_t failed_count, std::string_view kind, std::string_view error) {
  auto app = get_app_handle();
  if (!app) {
    log::warn(kTarget, "App handle is not available, cannot propagate download errors");
    return;
  }
  auto sent = send_update_event(*app, UpdateEvent::DownloadErrors, download_errors_text(failed_count, kind, error));
  if (!sent) log_and_report(kTarget, "Failed to emit download_errors event " + sent.error().text);
}

void emit_download_retries_stopped(unsigned failed_runs) {
  auto app = get_app_handle();
  if (!app) return;
  // The payload holds just a number, so dump cannot meet invalid UTF-8 here, unlike the error text
  // in download_errors_text.
  auto payload = nlohmann::json{{"failed_runs", failed_runs}}.dump();
  auto sent = send_update_event(*app, UpdateEvent::RetriesStopped, std::move(payload));
  if (!sent) log_and_report(kTarget, "Failed to emit download_retries_stopped event " + sent.error().text);
}

}  // namespace launcher
