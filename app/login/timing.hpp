// The account client's fixed durations: each attempt of a request, the HTTP
// client's own limits, the pauses before a retry, the deadlines of the sign-in
// commands and the QR poll's rhythm. The launcher runs with the defaults; a
// test program may start with shorter ones (StartOptions::account_times).
#pragma once

#include "base/backoff.hpp"

#include <chrono>

namespace launcher {

struct AccountTimes {
  using Millis = std::chrono::milliseconds;
  Millis attempt_limit{25000};      // one attempt, from its client to the read envelope
  Millis connect_timeout{10000};    // the HTTP client's connect time-out
  Millis request_timeout{20000};    // the HTTP client's limit for the whole exchange
  Millis retry_base{500};           // before the first retry (retry_pauses)
  Millis long_retry_base{2000};     // the same after a broken connection
  Millis slow_head{6000};           // from here the send-to-answer time is a warning
  Millis sign_in_deadline{25000};   // account, phone and SMS-code commands
  Millis auth_deadline{30000};      // real-name verification
  Millis qr_first_poll{200};        // the first QR status request after the code
  Millis qr_poll_interval{3000};    // between QR status requests

  // The pauses between a request's three attempts: two retries, the first
  // after `retry_base` (`long_retry_base` after a broken connection), the
  // second after twice as long.
  constexpr Backoff retry_pauses(bool after_broken_connection) const {
    return {.retries = 2, .base_wait = after_broken_connection ? long_retry_base : retry_base};
  }
};

// The durations in force.
AccountTimes account_times();

// Puts `times` in force (start-up).
void start_account_times(AccountTimes times);

}  // namespace launcher
