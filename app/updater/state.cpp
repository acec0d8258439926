/*
 * Keeps the updater's shared state and turns it into the JSON texts that the page receives. The
 * emit functions build a text and hand it to send_update_event, which delivers it and keeps it for
 * later. Where locks nest here, UPDATE_INFO is taken first and the records' lock or the
 * UPDATE_TRIGGER lock after it; taking them the other way round elsewhere could deadlock.
 */
#include "app/updater/state.hpp"

#include "app/context.hpp"
#include "app/report.hpp"
#include "app/updater/update_records.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace launcher {

Guarded<AppUpdateInfo> UPDATE_INFO;
Guarded<std::optional<rt::Sender<bool>>> UPDATE_TRIGGER;
DownloadState DOWNLOAD_STATE;
std::atomic<bool> FRONTEND_STARTED{false};
std::atomic<bool> APP_READY{false};

namespace {

constexpr char kUpdaterTarget[] = "launcher_lib::updater";

// A signed 32-bit decimal number: an optional "+" or "-", then digits only.
Outcome<std::int32_t> parse_i32(std::string_view piece) {
  if (piece.empty()) return fail(ErrorKind::Other, "cannot parse integer from empty string");
  std::string_view digits = piece;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    // A sign alone is an error, so "-" is not read as 0.
    if (digits.empty()) return fail(ErrorKind::Other, "invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ErrorKind::Other, "invalid digit found in string");
    value = value * 10 + (c - '0');
    // The bound is one above the int32 maximum, so that the digits of -2147483648 pass here; a
    // positive 2147483648 passes too and is refused after the loop. Testing after each digit stops
    // a long text before the 64-bit value can overflow.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
      return fail(ErrorKind::Other, std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max())
    return fail(ErrorKind::Other, "number too large to fit in target type");
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::string fmt_version_debug(const Version& v) {
  return fmt::format("Version {{ main: {}, sub: {}, res_version: {} }}", v.main, v.sub, v.res_version);
}

std::string serialize_app_update_info(const AppUpdateInfo& info) {
  std::string out;
  out.reserve(128);
  // Dumping the name by itself gives it quotes and escapes, so the template below adds none. Bytes
  // that are not valid UTF-8 are replaced instead of throwing.
  auto game = nlohmann::json(info.game).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fmt::format_to(std::back_inserter(out),
                 R"({{"total_size":{},"update_state":{},"game":{},"version":{{"main":{},"sub":{},"res_version":{}}},"state":{}}})",
                 info.total_size, info.update_state, game, info.version.main, info.version.sub,
                 info.version.res_version, DOWNLOAD_STATE.load());
  return out;
}

void emit_game_update_info(const AppUpdateInfo& info) {
  log::debug(kUpdaterTarget, "send update info {}", fmt_version_debug(info.version));
  auto app = get_app_handle();
  if (!app) return;
  // Both events reach the page under one name, but UpToDate also clears what the records hold of
  // an earlier run.
  const auto event = info.update_state == 0 ? UpdateEvent::UpToDate : UpdateEvent::UpdateInfo;
  auto sent = send_update_event(*app, event, serialize_app_update_info(info));
  if (!sent) log_and_report(kUpdaterTarget, "fail to send on_game_update_info " + sent.error().text);
}

void emit_game_check_failed(std::string_view error, std::string_view kind) {
  auto app = get_app_handle();
  if (!app) return;
  auto payload = nlohmann::json{{"error", std::string(error)}, {"kind", std::string(kind)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto sent = send_update_event(*app, UpdateEvent::CheckFailed, std::move(payload));
  if (!sent) log_and_report(kUpdaterTarget, "fail to send game_check_failed " + sent.error().text);
}

Outcome<Version> parse_version(std::string_view text) {
  Version v;
  std::int32_t* fields[] = {&v.main, &v.sub, &v.res_version};
  std::size_t index = 0;
  std::size_t start = 0;
  // "1.2" gives 1, 2, 0 by leaving at the missing dot, while "1.2." fails because its third piece
  // is empty.
  while (index < 3) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto n = parse_i32(piece);
    if (!n) return std::unexpected(n.error());
    *fields[index++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

std::string get_update_info() { return serialize_app_update_info(*UPDATE_INFO.lock()); }

void start_update_app() {
  // Held to the end: the update step copies the record under this lock, so once woken it finds the
  // request flag set.
  auto info = UPDATE_INFO.lock();
  if (info->update_state == 0) return;
  info->update_requested = true;
  forget_retries_stopped();
  auto trigger = *UPDATE_TRIGGER.lock();
  if (trigger) {
    trigger->send(true);   // a channel whose main task is gone takes nothing
  } else {
    log_and_report(kUpdaterTarget, "启动器还未初始化");
  }
}

void DownloadState::store(std::int32_t state) {
  std::lock_guard lock(mutex_);
  value_.store(state);
  // Set under the same lock as the value: otherwise stores of 1 and 0 from two threads could leave
  // the value at 0 with the switch on.
  paused_->set(state == 1);
}

void set_download_state(std::int32_t state) {
  // Stored before the emit, because the JSON text takes its "state" from DOWNLOAD_STATE and not
  // from the record.
  DOWNLOAD_STATE.store(state);
  auto info = UPDATE_INFO.lock();
  emit_game_update_info(*info);
}

void set_app_state(std::int32_t state) {
  log::info("launcher_lib::service", "app state {}", state);
  FRONTEND_STARTED.store(state != 0);
}

bool is_app_ready() { return APP_READY.load(); }

}  // namespace launcher
