// The login events to the page: the remembered sign-in (update_login_user), the
// signed-in account (update_user_data) and the QR sign-in status
// (on_qr_status_changed); and the first two as the page asks for them again.
#pragma once

#include "app/login/records.hpp"
#include "shell/shell.hpp"

namespace launcher {

// update_login_user with the remembered UserData of the context.
void emit_login_user();

// update_user_data with the record.
void emit_user_data(const shell::AppHandle& app, const UserLoginData& user);

// update_user_data with the signed-in account of the context.
void push_user_data();

// on_qr_status_changed with the status record's JSON text.
void emit_qr_status(const QrDataStatus& status);

// What update_login_user and update_user_data would send now, for a page that
// asks (get_user_records: a page that came after the events, or was loaded
// again): {"login_user": the remembered UserData or null, "user_data": the
// signed-in UserLoginData or null}, each as its event's payload.
shell::Json user_records();

}  // namespace launcher
