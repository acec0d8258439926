// QR sign-in: on_click_qr asks the account service for a one-time code (or
// has the running poll task ask about its code at once), the poll task asks
// every few seconds whether the code was scanned, confirmed or has expired and
// tells the page (on_qr_status_changed), and stop_qr_request stops it
// (stop_qr_polling, app/context.hpp). Code requests run one at a time, so two
// quick clicks give one poll task.
#pragma once

#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/login/records.hpp"

#include <string>

namespace launcher {

rt::Task<Outcome<shell::Json>> on_click_qr(CommandArgs args);
// Answers null.
rt::Task<Outcome<shell::Json>> stop_qr_request(CommandArgs args);

// The poll task of one code: its channel's receiving end and its number (the
// handle with that number stands in the context's slot while it runs).
rt::Task<void> run_qr_polling_task(QrData data, rt::Receiver<QrPollMessage> receiver, std::uint64_t task);

// The info line of a signed-in answer's account: every field but the token,
// the personal ones masked.
std::string describe_qr_account(const std::optional<UserLoginData>& user);

}  // namespace launcher
