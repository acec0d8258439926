/*
 * Holds the addresses of the remote services and decides which of them may carry a password or
 * token. Each address lives in a function-local holder with its own lock, and the getters return
 * copies, so callers never keep a reference to shared text. No lock spans two holders: while
 * addresses are being replaced, a reader can see one new and another still old. secret_route
 * combines the URL reader, is_loopback_host and the test-mode flag, and build_request_url puts
 * account requests together from the stored base.
 */
#include "app/service_addresses.hpp"

#include "base/sync.hpp"
#include "base/text.hpp"
#include "platform/url.hpp"

#include <atomic>
#include <optional>

namespace launcher {
namespace {

// Like the holders below, built at first use, so it is ready even for code that runs during static
// initialisation.
const ServiceAddresses& built_in() {
  static const ServiceAddresses addresses;
  return addresses;
}

// One holder per address, each behind its own lock.
Guarded<std::string>& patch_url_default() {
  static Guarded<std::string> holder{built_in().patch};
  return holder;
}
// An empty optional means no override. An override of empty text still counts as one, and
// get_patch_url would return it.
Guarded<std::optional<std::string>>& patch_url_override() {
  static Guarded<std::optional<std::string>> holder;
  return holder;
}
Guarded<std::string>& account_base_url() {
  static Guarded<std::string> holder{built_in().account};
  return holder;
}
Guarded<std::string>& game_base_url() {
  static Guarded<std::string> holder{built_in().game};
  return holder;
}
Guarded<std::string>& report_url() {
  static Guarded<std::string> holder{built_in().report};
  return holder;
}

std::atomic<bool>& test_mode() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

void set_test_mode() { test_mode().store(true); }
bool in_test_mode() { return test_mode().load(); }

Outcome<SecretRoute> secret_route(std::string_view url) {
  auto address = platform::url::read(url);
  if (!address) return fail(ErrorKind::Other, "builder error: " + address.error().text);
  if (address->scheme != "http" && address->scheme != "https")
    return fail(ErrorKind::Other, "builder error: the scheme " + address->scheme + " is not spoken");
  if (address->host.empty()) return fail(ErrorKind::Other, "builder error: the address has no host");
  // Https is accepted before the loopback and test-mode checks, so neither affects it. From here
  // on the scheme is plain http, and both checks must pass.
  if (address->scheme == "https") return SecretRoute{std::move(address->text), false};
  if (!is_loopback_host(address->host))
    return fail(ErrorKind::Other, "builder error: plain http is refused for a host other than this machine");
  if (!in_test_mode())
    return fail(ErrorKind::Other, "builder error: plain http to this machine is refused outside test mode");
  return SecretRoute{std::move(address->text), true};
}

bool is_loopback_host(std::string_view host) {
  if (text::equals_nocase(host, "localhost") || host == "[::1]") return true;
  // An IPv4 address in 127.0.0.0/8 in the form the reader writes one: four
  // decimal numbers up to 255 without leading zeros. A name that only looks
  // like one ("127.0.0.999") would be looked up instead.
  if (!host.starts_with("127.")) return false;
  // Each pass takes the digits up to the next dot, or the rest when there is none. "127.1" ends
  // with two parts and is refused by the final count.
  int parts = 0;
  while (!host.empty()) {
    auto dot = host.find('.');
    auto number = host.substr(0, dot);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) return false;
    int value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
      // Cannot overflow: the length check above allows three digits, so the value is at most 999
      // before the range test.
      value = value * 10 + (c - '0');
    }
    // The count goes up only for a number in range, and a fifth number ends the walk.
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;   // a trailing dot
  }
  return parts == 4;
}

// Clears test mode and the patch override too, so either one set before this call is lost; set
// them afterwards.
void start_service_addresses(ServiceAddresses defaults) {
  test_mode().store(false);
  *patch_url_default().lock() = std::move(defaults.patch);
  patch_url_override().lock()->reset();
  *account_base_url().lock() = std::move(defaults.account);
  *game_base_url().lock() = std::move(defaults.game);
  *report_url().lock() = std::move(defaults.report);
}

bool is_valid_service_url(std::string_view text) { return platform::url::read_web(text).has_value(); }

std::string default_patch_url() { return *patch_url_default().lock(); }

std::string get_patch_url() {
  // The copy lets the override's lock go at the end of this statement, before default_patch_url
  // takes the other one.
  auto copy = *patch_url_override().lock();
  return copy ? *copy : default_patch_url();
}

void set_patch_url_override(std::string url) { *patch_url_override().lock() = std::move(url); }

void set_account_base_url(std::string url) { *account_base_url().lock() = std::move(url); }

void set_game_base_url(std::string url) { *game_base_url().lock() = std::move(url); }

std::string get_game_base_url() { return *game_base_url().lock(); }

void set_report_url(std::string url) {
  // A broken lock leaves the address as it is instead of ending the caller.
  if (report_url().poisoned()) return;
  *report_url().lock() = std::move(url);
}

std::string get_report_url() { return *report_url().lock(); }

std::string percent_encode_component(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte from 0x80 up could become a negative index
    // into the digit table.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, becomes %20.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string build_request_url(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) {
  // The path is appended as it stands, neither encoded nor given a slash, so the base and the path
  // must fit together. Parameters ("a", "1 2") and ("b", "") then add ?a=1%202&b= to it.
  std::string url = *account_base_url().lock();
  url += path;
  if (params.empty()) return url;
  url.push_back('?');
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) url.push_back('&');
    first = false;
    url += percent_encode_component(key);
    url.push_back('=');
    url += percent_encode_component(value);
  }
  return url;
}

}  // namespace launcher
