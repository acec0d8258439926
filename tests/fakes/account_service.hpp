// A fake of the game's account service on 127.0.0.1 (ephemeral port).
//
// It serves the six signed GET requests of the launcher's account client:
// "/LoginV17/unified" (account and password, or phone and SMS code),
// "/Publics/captcha", "/UserV24/refresh", "/NameV4/auth",
// "/user-center/api/v1/scan/qr" and "/user-center/api/v1/scan/login". Every
// request's query is checked as the real service would: the exact parameter
// set of its kind, keys in ascending byte order with `sign` last, the common
// values, a recent `time` and the signature over the decoded values. A request
// that fails a check is answered with an error envelope (code 1002, or 1003
// for a bad signature) and logged with the reason.
//
// Behind the checks: a table of accounts (password digest, phone with the SMS
// code it was sent, a token that each refresh replaces, real-name state), QR
// codes with a scripted status sequence each, and scripted replies per path
// and request number (statuses, bodies, garbage, invalid UTF-8 of a given
// length, a hang that ends when the client closes, a closed connection, a
// redirect). Every request goes to a log the tests read.
#pragma once

#include "local_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

// A scripted answer in place of the service's own.
struct AccountReply {
  enum class Kind { Status, Body, Garbage, InvalidUtf8, Hang, Close, Redirect };
  Kind kind = Kind::Status;
  int status = 200;
  std::string body;          // Body: the bytes; Status: empty gives the service's own envelope
  std::size_t size = 0;      // InvalidUtf8: the body's length in bytes
  std::string location;      // Redirect
  // Set: the answer leaves at this moment (at once when it has passed).
  std::optional<std::chrono::steady_clock::time_point> at;

  // The service's own answer with another HTTP status, or `body` (as text/html
  // when it does not start with "{").
  static AccountReply status_code(int status, std::string body = "") {
    return {Kind::Status, status, std::move(body), 0, {}};
  }
  // The service's own answer, sent at `moment`.
  static AccountReply answer_at(std::chrono::steady_clock::time_point moment) {
    return {Kind::Status, 200, {}, 0, {}, moment};
  }
  // These exact bytes with status 200.
  static AccountReply raw(std::string body) { return {Kind::Body, 200, std::move(body), 0, {}}; }
  // An error page that is no envelope.
  static AccountReply garbage() { return {Kind::Garbage, 200, "<html><body>\x01\x02 not json</body></html>", 0, {}}; }
  // The service's own envelope whose `msg` is padded and ends in a byte that
  // is not UTF-8, so that the whole body has exactly `size` bytes.
  static AccountReply invalid_utf8(std::size_t size) { return {Kind::InvalidUtf8, 200, {}, size, {}}; }
  // Answers nothing until the client closes the connection (or the fake stops).
  static AccountReply hang() { return {Kind::Hang, 0, {}, 0, {}}; }
  // Promises a body and closes the connection after a few bytes of it.
  static AccountReply close() { return {Kind::Close, 200, {}, 0, {}}; }
  // A 302 to `location` (the request's own query appended when it ends in "?").
  static AccountReply redirect(std::string location) { return {Kind::Redirect, 302, {}, 0, std::move(location)}; }
};

struct FakeAccount {
  std::string account;
  std::string password;        // as typed; the service keeps its MD5 digest
  std::string phone;
  std::string token;           // the current token; a refresh replaces it
  std::string alias;
  bool certified = true;       // is_cert "1" / "0"
  std::string birth_date;      // set by real-name verification
  int age = 0;
  int is_adult = 0;
  int left_play_time = 0;
};

// One QR status answer of a code's sequence.
struct QrStep {
  int status = 1;
  bool with_account = true;    // status 3: user_info holds the QR account's record
};

// One request as the fake saw it.
struct AccountRequest {
  std::string path;
  std::string query;                                         // raw, as sent
  std::vector<std::pair<std::string, std::string>> params;   // decoded, in order
  int number = 0;              // among the requests to this path, from 1
  bool accepted = false;       // passed every check
  std::string problem;         // the first failed check
  std::string answered;        // "service", or the scripted kind
  bool closed_by_client = false;  // a hang: the client closed the connection
  std::chrono::steady_clock::time_point at;   // when it arrived
  std::optional<std::string> param(const std::string& key) const;
};

class FakeAccountService {
 public:
  // The signing key and the application id default to the build's.
  FakeAccountService();
  FakeAccountService(std::string sign_key, std::string app_id);

  // "http://127.0.0.1:<port>": the account service's base address.
  std::string url() const;

  // The demo account (always there): "tessa_player" / "tessarine123",
  // phone "13800138000"; the SMS code sent to any phone is "246810" unless set.
  static FakeAccount demo_account();
  void add_account(FakeAccount account);
  std::optional<FakeAccount> account(const std::string& name) const;
  void set_sms_code(std::string code);
  // The code last sent to a phone.
  std::optional<std::string> sms_code_sent(const std::string& phone) const;

  // The status sequence of every code made from now on (the last step
  // repeats); the default is waiting, scanned, signed in. `account` names the
  // account a sign-in answer carries (the demo account by default).
  void set_qr_steps(std::vector<QrStep> steps, std::string account = "");
  // The codes handed out so far, in order.
  std::vector<std::string> qr_codes() const;
  // The base64 text of the QR image every code gets by default (a small PNG).
  static std::string qr_image();
  // Makes each code's image from its code instead (base64 of a PNG), such as
  // a real QR code of it.
  void set_qr_image(std::function<std::string(const std::string& code)> make);

  // Scripted replies: the next requests to `path` take them in order; at(n)
  // gives the n-th request to `path` (from 1) its reply.
  void script(const std::string& path, std::vector<AccountReply> replies);
  void script_at(const std::string& path, int number, AccountReply reply);
  // Delays every answer to `path` by this long (0: none).
  void set_delay(const std::string& path, std::chrono::milliseconds delay);
  // Holds the answer to the n-th request to `path` (from 1) until it is
  // released (or the fake stops); the request is logged when it arrives.
  void hold_at(const std::string& path, int number);
  void release_at(const std::string& path, int number);

  std::vector<AccountRequest> requests() const;
  std::vector<AccountRequest> requests(const std::string& path) const;
  bool wait_for_requests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until `n` hangs have seen their client close the connection.
  bool wait_for_closed_hangs(std::size_t n, std::chrono::milliseconds limit) const;

  // The signature the service expects over these decoded pairs (`sign` left out).
  std::string expected_sign(const std::vector<std::pair<std::string, std::string>>& params) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  void setup();
  void handle(const std::string& path, const httplib::Request& req, httplib::Response& res);
  std::string check(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params) const;
  nlohmann::ordered_json serve(const std::string& path, const AccountRequest& r);
  nlohmann::ordered_json user_record(const FakeAccount& a) const;
  FakeAccount* find_by(const std::string& field, const std::string& value);
  void hang_until_closed(const httplib::Request& req, std::size_t log_index);

  std::string key_;
  std::string app_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FakeAccount> accounts_;
  std::string sms_code_ = "246810";
  std::map<std::string, std::string> sms_sent_;
  std::vector<QrStep> qr_steps_;
  std::string qr_account_;
  std::function<std::string(const std::string&)> qr_image_;
  struct QrCode {
    std::string code;
    std::vector<QrStep> steps;
    std::string account;
    std::size_t next = 0;
  };
  std::vector<QrCode> qr_codes_;
  std::map<std::string, std::deque<AccountReply>> scripts_;
  std::map<std::string, std::map<int, AccountReply>> scripted_at_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::set<std::pair<std::string, int>> held_;
  std::map<std::string, int> counts_;
  std::vector<AccountRequest> log_;
  std::size_t closed_hangs_ = 0;
  int token_serial_ = 0;
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
