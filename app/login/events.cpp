/*
 * Tells the page about the remembered account, the signed-in account and the QR sign-in, and
 * builds the two account records on request. The functions that take no record read it from the
 * context when called, so callers store a change first and send afterwards. A failed send is
 * logged and reported, but the caller is not told.
 */
#include "app/login/events.hpp"

#include "app/context.hpp"
#include "app/login/records_json.hpp"
#include "app/report.hpp"
#include "base/log.hpp"

namespace launcher {
namespace {
constexpr const char kTarget[] = "launcher_lib::login";
}  // namespace

void emit_login_user() {
  auto app = get_app_handle();
  if (!app) {
    log::warn(kTarget, "App handle is not available, cannot update user data");
    return;
  }
  auto user = get_remembered_user();
  if (!user) {
    log::debug(kTarget, "User data is not available, cannot update login user");
    return;
  }
  auto sent = app->emit("update_login_user", to_event_object(*user));
  if (!sent) log_and_report(kTarget, "Failed to emit update_login_user event " + sent.error().text);
}

void emit_user_data(const shell::AppHandle& app, const UserLoginData& user) {
  auto sent = app.emit("update_user_data", to_event_object(user));
  if (!sent) log_and_report(kTarget, "Failed to emit update_user_data event " + sent.error().text);
}

void push_user_data() {
  auto app = get_app_handle();
  if (!app) {
    log_and_report(kTarget, "App handle is not available, cannot update user data");
    return;
  }
  auto user = get_logged_in_user();
  if (!user) {
    log::info(kTarget, "User data is not available, cannot update user data");
    return;
  }
  emit_user_data(*app, *user);
}

// Both keys are present in every answer, with null for an absent account, and the records take the
// same form as in the events.
shell::Json user_records() {
  shell::Json records = shell::Json::object();
  auto remembered = get_remembered_user();
  records["login_user"] = remembered ? to_event_object(*remembered) : shell::Json(nullptr);
  auto signed_in = get_logged_in_user();
  records["user_data"] = signed_in ? to_event_object(*signed_in) : shell::Json(nullptr);
  return records;
}

void emit_qr_status(const QrDataStatus& status) {
  auto app = get_app_handle();
  if (!app) return;
  // The payload is one JSON string holding the record's text, not an object as in the account
  // events.
  auto sent = app->emit("on_qr_status_changed", shell::Json(to_json_text(status)));
  if (!sent) log_and_report(kTarget, "Failed to emit on_qr_status_changed event " + sent.error().text);
}

}  // namespace launcher
