/*
 * Plays the launcher's account service over HTTP for tests: login, text-message codes, token
 * refresh, identity check and QR login. A GET on a registered path enters handle(), which decodes
 * the query, lets check() judge its parameters and signature, and asks serve() for the service's
 * own answer. A test can replace that answer with a scripted one, delay it or hold it back.
 * Accounts, codes, scripts and the request log are shared between the test and the server's
 * handlers, so they are touched under mutex_, while the waiting is done without it. changed_ wakes
 * tests that wait for a request or for a closed connection.
 */
#include "account_service.hpp"

#include "codec.hpp"
#include "launcher/build_settings.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

namespace fakes {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes a query component the way a web server does ("+" is a blank).
std::optional<std::string> decode(std::string_view s) {
  // The value of one hex digit, or -1 so that the caller can refuse the whole component.
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2B" this is 2 * 16 + 11 = 43, a literal plus sign, which is how a real "+" survives
      // the blank rule above.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The parameters of each path beside the common set: its own keys and its kind.
struct PathRule {
  // Keys that set this request apart; check() adds time, app_id and, depending on kind, the device
  // keys and login_type.
  std::vector<std::string> own;
  int kind = 0;   // 0 basic, 1 account/QR, 2 phone, 3 token
};

// Required for every kind except 0. Of these, app_version must be present but its value is not
// compared, and oaid is checked by length alone.
const std::vector<std::string> kDevice = {"channel_id", "app_version", "sdk_version", "oaid", "imei", "os",
                                          "isp", "source", "network", "package_name", "machine_name"};

// Device values that must match exactly; check() names the first key that differs in its problem
// text.
const std::map<std::string, std::string> kFixed = {
    {"channel_id", "cfm42113769"}, {"sdk_version", "1.0.0"}, {"imei", "pc_official_default"}, {"os", "windows"},
    {"isp", "unknow"},             {"source", "pc"},          {"network", "WIFI"},
    {"package_name", "com.velkor.rvgame"}, {"machine_name", "unknown"}};

// The year in UTC, from which serve() works out an age.
int current_year() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// A 1 x 1 PNG in base64.
constexpr const char kQrPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

// Gives the first value under the key. A missing key is nullopt and an empty value is "", a
// difference serve() uses to tell the two kinds of login apart.
std::optional<std::string> AccountRequest::param(const std::string& key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Takes the key and id the launcher itself is built with, so its signatures hold here without
// further setup.
FakeAccountService::FakeAccountService()
    : FakeAccountService(launcher::build::kAccountSignKey, launcher::build::kAccountAppId) {}

// The routes and the starting state must be in place before server_.start(), because requests can
// arrive from then on.
FakeAccountService::FakeAccountService(std::string sign_key, std::string app_id)
    : key_(std::move(sign_key)), app_id_(std::move(app_id)) {
  accounts_.push_back(demo_account());
  // Three polls of a QR code walk through status 1, 2 and 3; with_account has an effect at status
  // 3 only.
  qr_steps_ = {{1, true}, {2, true}, {3, true}};
  setup();
  server_.start();
}

std::string FakeAccountService::url() const { return server_.url(); }

// Builds a fresh copy on each call. The name and password are the ones the end-to-end journeys
// type, and the token holds until the first login or refresh replaces it.
FakeAccount FakeAccountService::demo_account() {
  FakeAccount a;
  a.account = "tessa_player";
  a.password = "tessarine123";
  a.phone = "13800138000";
  a.token = "tok-demo-0";
  a.alias = "Tessa";
  a.certified = true;
  a.birth_date = "1990-01-01";
  a.age = 30;
  a.is_adult = 1;
  return a;
}

// An account of the same name is replaced, not doubled, which keeps lookups by name unambiguous.
void FakeAccountService::add_account(FakeAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(std::remove_if(accounts_.begin(), accounts_.end(),
                                 [&](const FakeAccount& a) { return a.account == account.account; }),
                  accounts_.end());
  accounts_.push_back(std::move(account));
}

// Returns a copy, so a token refreshed later does not show in it; ask again after a login.
std::optional<FakeAccount> FakeAccountService::account(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : accounts_) {
    if (a.account == name) return a;
  }
  return std::nullopt;
}

// Counts for captcha requests from now on; a code already sent to a phone stays as it was.
void FakeAccountService::set_sms_code(std::string code) {
  std::lock_guard lock(mutex_);
  sms_code_ = std::move(code);
}

// Empty before a code was requested, and again after a successful phone login, which uses the code
// up.
std::optional<std::string> FakeAccountService::sms_code_sent(const std::string& phone) const {
  std::lock_guard lock(mutex_);
  auto it = sms_sent_.find(phone);
  if (it == sms_sent_.end()) return std::nullopt;
  return it->second;
}

// Applies to QR codes handed out afterwards, since each code keeps its own copy of the steps and
// account name. An empty account name stands for the demo account.
void FakeAccountService::set_qr_steps(std::vector<QrStep> steps, std::string account) {
  std::lock_guard lock(mutex_);
  qr_steps_ = std::move(steps);
  qr_account_ = std::move(account);
}

// In the order they were handed out, so the last one is the newest.
std::vector<std::string> FakeAccountService::qr_codes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : qr_codes_) out.push_back(c.code);
  return out;
}

std::string FakeAccountService::qr_image() { return kQrPng; }

// The function is called from serve() with mutex_ held, so it must not call back into methods here
// that take the lock.
void FakeAccountService::set_qr_image(std::function<std::string(const std::string& code)> make) {
  std::lock_guard lock(mutex_);
  qr_image_ = std::move(make);
}

// Replaces whatever was still queued for the path; an empty list returns it to the service's own
// answers. Each request takes one reply from the front.
void FakeAccountService::script(const std::string& path, std::vector<AccountReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path].assign(replies.begin(), replies.end());
}

// Requests are numbered per path from 1. A reply set here goes before the queue and leaves the
// queue untouched; for a number already passed it has no effect.
void FakeAccountService::script_at(const std::string& path, int number, AccountReply reply) {
  std::lock_guard lock(mutex_);
  scripted_at_[path][number] = std::move(reply);
}

// Stays in force for later requests on the path until it is set again; zero removes it.
void FakeAccountService::set_delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[path] = delay;
}

// The held request is already checked, served and logged, so wait_for_requests() sees it while its
// answer is still outstanding.
void FakeAccountService::hold_at(const std::string& path, int number) {
  std::lock_guard lock(mutex_);
  held_.emplace(path, number);
}

// The waiting handler looks every 10 ms, so the answer follows shortly after this call and not
// within it.
void FakeAccountService::release_at(const std::string& path, int number) {
  std::lock_guard lock(mutex_);
  held_.erase({path, number});
}

std::vector<AccountRequest> FakeAccountService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<AccountRequest> FakeAccountService::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<AccountRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts from the start of the log, refused requests included, not from the time of this call: to
// await one more, pass the current count plus one. Returns false when the limit runs out.
bool FakeAccountService::wait_for_requests(const std::string& path, std::size_t n,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(),
                                                  [&](const AccountRequest& r) { return r.path == path; })) >= n;
  });
}

bool FakeAccountService::wait_for_closed_hangs(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_hangs_ >= n; });
}

// Computes the MD5 over the decoded values in key order with the key appended directly: b=2, a=1
// and any sign give the hash of "a=1&b=2" followed by key_. The sign itself is left out, so the
// received list can be passed as it is.
std::string FakeAccountService::expected_sign(const Pairs& params) const {
  Pairs sorted;
  for (const auto& p : params) {
    if (p.first != "sign") sorted.push_back(p);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [k, v] : sorted) {
    if (!text.empty()) text += "&";
    text += k + "=" + v;
  }
  return md5_hex_of(text + key_);
}

// ---------------------------------------------------------------------------

std::string FakeAccountService::check(const std::string& path, const Pairs& params) const {
  // Each path that setup() registers needs an entry, because rules.at() throws for an unknown one.
  // The unified login has two rules, one by account and one by phone.
  static const std::map<std::string, std::vector<PathRule>> rules = {
      {"/LoginV17/unified", {{{"account", "password"}, 1}, {{"phone", "captcha"}, 2}}},
      {"/Publics/captcha", {{{"phone", "tpl"}, 0}}},
      {"/UserV24/refresh", {{{"token"}, 3}}},
      {"/NameV4/auth", {{{"realname", "idcard", "token"}, 0}}},
      {"/user-center/api/v1/scan/qr", {{{"fingerprint"}, 1}}},
      {"/user-center/api/v1/scan/login", {{{"code"}, 1}}},
  };
  // The empty test comes first because back() on an empty list is undefined.
  if (params.empty() || params.back().first != "sign") return "sign is not the last parameter";
  std::vector<std::string> keys;
  for (std::size_t i = 0; i + 1 < params.size(); ++i) keys.push_back(params[i].first);
  // is_sorted() accepts equal neighbours, so a repeated key passes here and is caught by the set
  // size below.
  if (!std::is_sorted(keys.begin(), keys.end())) return "parameters are not in ascending key order";
  std::set<std::string> seen(keys.begin(), keys.end());
  if (seen.size() != keys.size()) return "a parameter is there twice";

  const PathRule* matched = nullptr;
  // The sets must be equal: a missing key and an extra one both fail. The captcha request, kind 0,
  // therefore needs exactly phone, tpl, time and app_id besides sign.
  for (const auto& rule : rules.at(path)) {
    std::set<std::string> want(rule.own.begin(), rule.own.end());
    want.insert({"time", "app_id"});
    if (rule.kind != 0) want.insert(kDevice.begin(), kDevice.end());
    if (rule.kind == 1 || rule.kind == 2) want.insert("login_type");
    if (want == seen) {
      matched = &rule;
      break;
    }
  }
  if (!matched) return "the parameter set is not the one of this request";

  auto value = [&](const std::string& k) {
    for (const auto& [key, v] : params) {
      if (key == k) return v;
    }
    return std::string();
  };
  if (value("app_id") != app_id_) return "app_id is not the service's application id";
  if (matched->kind != 0) {
    for (const auto& [k, v] : kFixed) {
      if (value(k) != v) return k + " has the wrong value";
    }
    if (value("oaid").size() != 36) return "oaid is not a UUID";
  }
  if (matched->kind == 1 && value("login_type") != "LOGIN_USER") return "login_type is not LOGIN_USER";
  if (matched->kind == 2 && value("login_type") != "LOGIN_PHONE") return "login_type is not LOGIN_PHONE";
  long long t = 0;
  try {
    t = std::stoll(value("time"));
  } catch (...) {
    return "time is not a number";
  }
  // Allows 300 seconds either way, for slow tests and small clock differences.
  if (std::llabs(t - static_cast<long long>(std::time(nullptr))) > 300) return "time is not the current time";
  // Tested last, so a wrong parameter is reported by name before the signature it would also
  // affect. handle() compares this exact text to choose code 1003; an empty result means accepted.
  if (value("sign") != expected_sign(params)) return "bad signature";
  return {};
}

// The ordered type keeps the fields in the order written here. The value types differ on purpose
// of the format: is_cert is text, is_adult a number.
nlohmann::ordered_json FakeAccountService::user_record(const FakeAccount& a) const {
  return nlohmann::ordered_json{{"account", a.account},
                                {"alias", a.alias},
                                {"is_cert", a.certified ? "1" : "0"},
                                {"type", "1"},
                                {"mobile", a.phone},
                                {"bind_phone", a.phone},
                                {"birth_date", a.birth_date},
                                {"is_adult", a.is_adult},
                                {"online_time", 0},
                                {"token", a.token},
                                {"age", a.age},
                                {"left_play_time", a.left_play_time},
                                {"new_game_user", 0},
                                {"new_game_user_regtime", 0},
                                {"is_bind_mobile", a.phone.empty() ? 0 : 1},
                                {"vip_level", 3}};   // a field the launcher does not know
}

// Any field name other than "account" or "phone" means the token. An empty value matches nobody,
// so accounts without a phone are not found by an empty number. The pointer leads into accounts_
// and holds only under the lock, until the list changes.
FakeAccount* FakeAccountService::find_by(const std::string& field, const std::string& value) {
  for (auto& a : accounts_) {
    const std::string& v = field == "account" ? a.account : field == "phone" ? a.phone : a.token;
    if (!value.empty() && v == value) return &a;
  }
  return nullptr;
}

// The service's own answer (under the lock).
nlohmann::ordered_json FakeAccountService::serve(const std::string& path, const AccountRequest& r) {
  using J = nlohmann::ordered_json;
  // Failures are told by the code in the body; the HTTP status stays 200 unless a script changes
  // it.
  auto fail = [](int code, const char* msg) { return J{{"code", code}, {"msg", msg}}; };
  auto ok = [](J data, const char* msg = "success") { return J{{"code", 200}, {"msg", msg}, {"data", std::move(data)}}; };
  // The serial makes every token new, so the account's previous one stops matching in find_by().
  // The first is "tok-1-" with eight hex digits of the name's MD5.
  auto refresh_token = [&](FakeAccount& a) { a.token = "tok-" + std::to_string(++token_serial_) + "-" + md5_hex_of(a.account).substr(0, 8); };
  auto p = [&](const char* k) { return r.param(k).value_or(""); };

  if (path == "/LoginV17/unified") {
    if (r.param("account")) {
      FakeAccount* a = find_by("account", p("account"));
      // The password arrives as its MD5 in hex, so the stored plain one is hashed before
      // comparing.
      if (!a || md5_hex_of(a->password) != p("password")) return fail(1001, "账号或密码错误");
      refresh_token(*a);
      return ok(user_record(*a), "登录成功");
    }
    FakeAccount* a = find_by("phone", p("phone"));
    auto sent = sms_sent_.find(p("phone"));
    if (!a || sent == sms_sent_.end() || sent->second != p("captcha")) return fail(1004, "验证码错误");
    // A code works for one login; a wrong attempt returns above and leaves it usable.
    sms_sent_.erase(sent);
    refresh_token(*a);
    return ok(user_record(*a), "登录成功");
  }
  if (path == "/Publics/captcha") {
    if (p("tpl") != "login") return fail(1002, "tpl 无效");
    // Stored for any number, with or without an account; a second request overwrites the first
    // code.
    sms_sent_[p("phone")] = sms_code_;
    return ok(J::array(), "发送成功");
  }
  if (path == "/UserV24/refresh") {
    FakeAccount* a = find_by("token", p("token"));
    if (!a) return fail(1006, "token已失效");
    refresh_token(*a);
    return ok(user_record(*a));
  }
  if (path == "/NameV4/auth") {
    FakeAccount* a = find_by("token", p("token"));
    if (!a) return fail(1006, "token已失效");
    std::string id = p("idcard");
    if (id.size() != 18) return fail(1008, "身份证号码无效");
    // The birth date sits at positions 6 to 13: 20100307 there gives year 2010 and "2010-03-07".
    // Age is the plain difference of years, so in 2024 this is 14, a minor with 5400 left to play.
    int year = std::atoi(id.substr(6, 4).c_str());
    a->certified = true;
    a->birth_date = id.substr(6, 4) + "-" + id.substr(10, 2) + "-" + id.substr(12, 2);
    a->age = std::max(0, current_year() - year);
    a->is_adult = a->age >= 18 ? 1 : 0;
    a->left_play_time = a->is_adult ? 0 : 5400;
    return ok(J{{"is_cert", "1"}, {"birth_date", a->birth_date}, {"left_play_time", a->left_play_time},
                {"age", a->age}, {"is_adult", a->is_adult}});
  }
  if (path == "/user-center/api/v1/scan/qr") {
    QrCode c;
    // Numbered from the list's size, so codes differ even for the same fingerprint: "qr1-...",
    // then "qr2-...".
    c.code = "qr" + std::to_string(qr_codes_.size() + 1) + "-" + md5_hex_of(p("fingerprint")).substr(0, 12);
    c.steps = qr_steps_;
    c.account = qr_account_.empty() ? demo_account().account : qr_account_;
    qr_codes_.push_back(c);
    return ok(J{{"base64_qr", qr_image_ ? qr_image_(c.code) : std::string(kQrPng)}, {"code", c.code}});
  }
  // "/user-center/api/v1/scan/login"
  for (auto& c : qr_codes_) {
    if (c.code != p("code")) continue;
    // The last step repeats once the list is used up: the default steps answer 1, 2, 3, 3 and so
    // on. Without steps the status is 4 from the first poll.
    QrStep step = c.steps.empty() ? QrStep{4, false} : c.steps[std::min(c.next, c.steps.size() - 1)];
    ++c.next;
    J info = nullptr;
    if (step.status == 3 && step.with_account) {
      if (FakeAccount* a = find_by("account", c.account)) {
        // Each poll that reaches this point issues a new token, which ends the one given by the
        // poll before.
        refresh_token(*a);
        info = user_record(*a);
      }
    }
    return ok(J{{"status", step.status}, {"user_info", info}});
  }
  return fail(1007, "二维码不存在");
}

// Waits without the lock so other requests go on. The index stays right because log_ is only
// appended to; if the fake stops first, nothing is counted.
void FakeAccountService::hang_until_closed(const httplib::Request& req, std::size_t log_index) {
  if (!server_.wait_for_client_close(req, std::chrono::hours(24))) return;   // the fake stops
  {
    std::lock_guard lock(mutex_);
    log_[log_index].closed_by_client = true;
    ++closed_hangs_;
  }
  changed_.notify_all();
}

void FakeAccountService::handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  AccountRequest r;
  r.path = path;
  r.at = std::chrono::steady_clock::now();
  // The raw target is split by hand to keep order, repeats and faulty escapes, all of which the
  // checks need to see.
  auto q = req.target.find('?');
  r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  bool decoded = true;
  if (!r.query.empty()) {
    std::size_t start = 0;
    // The "<=" lets a trailing "&" count: "a=1&" yields a second, empty pair, which has no "=" and
    // so marks the query as badly encoded.
    while (start <= r.query.size()) {
      auto end = r.query.find('&', start);
      if (end == std::string::npos) end = r.query.size();
      std::string_view pair(r.query.data() + start, end - start);
      auto eq = pair.find('=');
      auto k = decode(pair.substr(0, eq));
      // Without an "=", eq is npos and eq + 1 would wrap to 0, taking the key as the value; hence
      // the separate case.
      auto v = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!k || !v || eq == std::string_view::npos) decoded = false;
      r.params.emplace_back(k.value_or(""), v.value_or(""));
      start = end + 1;
    }
  }

  std::optional<AccountReply> scripted;
  std::chrono::milliseconds delay{0};
  std::size_t index = 0;
  nlohmann::ordered_json own;
  {
    // Numbering, checking, choosing the reply and logging happen under one lock, so the numbers on
    // a path match the order in the log.
    std::lock_guard lock(mutex_);
    r.number = ++counts_[path];
    r.problem = decoded ? check(path, r.params) : std::string("a parameter is not percent-encoded correctly");
    r.accepted = r.problem.empty();
    if (auto at = scripted_at_[path].find(r.number); at != scripted_at_[path].end()) {
      scripted = at->second;
    } else if (auto& queue = scripts_[path]; !queue.empty()) {
      scripted = queue.front();
      queue.pop_front();
    }
    if (!r.accepted) {
      own = {{"code", r.problem == "bad signature" ? 1003 : 1002},
             {"msg", r.problem == "bad signature" ? "签名错误" : "参数错误"}};
    } else {
      // Runs even when a scripted reply will be sent, so tokens are renewed and codes used up
      // although the launcher may not see that answer.
      own = serve(path, r);
    }
    // Indexed by the value of AccountReply::Kind, so the names must stay in the enum's order.
    static const char* kinds[] = {"status", "body", "garbage", "invalid_utf8", "hang", "close", "redirect"};
    r.answered = scripted ? kinds[static_cast<int>(scripted->kind)] : "service";
    delay = delays_[path];
    index = log_.size();
    log_.push_back(r);
  }
  // Wakes waiting tests before the delay and the hold: they learn that a request came, not that it
  // was answered.
  changed_.notify_all();
  if (delay.count() > 0) server_.wait_for_stop(delay);
  auto held = [&] {
    std::lock_guard lock(mutex_);
    return held_.contains({path, r.number});
  };
  // The lock is taken anew for each look, so release_at() can get in; a stopping server ends the
  // wait as well.
  while (held())
    if (server_.wait_for_stop(std::chrono::milliseconds(10))) break;
  if (scripted && scripted->at) server_.wait_for_stop_until(*scripted->at);

  if (!scripted) {
    res.status = 200;
    res.set_content(own.dump(), "application/json");
    return;
  }
  const AccountReply& s = *scripted;
  switch (s.kind) {
    case AccountReply::Kind::Status:
      res.status = s.status;
      // An empty scripted body keeps the service's own JSON and changes just the HTTP status.
      if (s.body.empty()) {
        res.set_content(own.dump(), "application/json");
      } else {
        res.set_content(s.body, s.body.starts_with("{") ? "application/json" : "text/html");
      }
      return;
    case AccountReply::Kind::Body:
      res.status = s.status;
      res.set_content(s.body, "application/json");
      return;
    case AccountReply::Kind::Garbage:
      res.status = 200;
      res.set_content(s.body, "text/html");
      return;
    case AccountReply::Kind::InvalidUtf8: {
      // {"code":..,"msg":"<pad>\xFF",...}: the pad makes the body `size` bytes.
      auto env = own;
      env["msg"] = "";
      std::string body = env.dump();
      std::string marker = "\"msg\":\"\"";
      auto at = body.find(marker);
      // One byte is kept for \xFF: with a 40-byte body and size 100 the pad is 59, and 40 + 59 + 1
      // = 100. A size too small gives no pad, so the body is then longer than asked.
      std::size_t pad = s.size >= body.size() + 1 ? s.size - body.size() - 1 : 0;
      // Goes in just before the closing quote of msg, after dump(), because dump() throws on
      // invalid UTF-8.
      body.insert(at + marker.size() - 1, std::string(pad, 'a') + "\xFF");
      res.status = 200;
      res.set_content(body, "application/json");
      return;
    }
    case AccountReply::Kind::Hang:
      hang_until_closed(req, index);
      res.status = 503;
      return;
    case AccountReply::Kind::Close:
      res.status = 200;
      // Announces 1000 bytes but sends 8, so the client sees a broken transfer after a good status
      // line.
      res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("{\"code\":", 8);
        return false;   // the connection is closed with most of the body missing
      });
      return;
    case AccountReply::Kind::Redirect: {
      std::string location = s.location;
      // A location ending in "?" gets the original query appended, so the target receives the same
      // signed parameters.
      if (location.ends_with("?")) location += r.query;
      res.status = 302;
      res.set_header("Location", location);
      return;
    }
  }
}

// These paths must match the rules in check(). Each handler holds its own copy of the path, since
// the loop variable is gone when a request comes.
void FakeAccountService::setup() {
  for (const char* path : {"/LoginV17/unified", "/Publics/captcha", "/UserV24/refresh", "/NameV4/auth",
                           "/user-center/api/v1/scan/qr", "/user-center/api/v1/scan/login"}) {
    std::string p = path;
    server_.server().Get(p, [this, p](const httplib::Request& req, httplib::Response& res) { handle(p, req, res); });
  }
}

}  // namespace fakes
