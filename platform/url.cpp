#include "platform/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace platform::url {
namespace {

struct HandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, HandleFree>;

// One part of a read address; nothing when it is not there.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string reason(CURLUcode code) { return curl_url_strerror(code); }

// The address and its normalised text. Unsupported schemes are read too (the
// caller decides on them); a scheme is never guessed or filled in.
launcher::Outcome<Address> read_once(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return launcher::fail(launcher::ErrorKind::Other, reason(CURLUE_MALFORMED_INPUT));
  Handle u(curl_url());
  if (!u) return launcher::fail(launcher::ErrorKind::Other, reason(CURLUE_OUT_OF_MEMORY));
  const std::string input(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return launcher::fail(launcher::ErrorKind::Other, reason(rc));
  Address a;
  auto normalised = part(u.get(), CURLUPART_URL);
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!normalised || !scheme) return launcher::fail(launcher::ErrorKind::Other, reason(CURLUE_MALFORMED_INPUT));
  a.text = std::move(*normalised);
  a.scheme = std::move(*scheme);
  a.host = part(u.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || end != port->data() + port->size()) return launcher::fail(launcher::ErrorKind::Other, reason(CURLUE_BAD_PORT_NUMBER));
    a.port = n;
  }
  return a;
}

}  // namespace

launcher::Outcome<Address> read(std::string_view text) {
  auto first = read_once(text);
  if (!first) return first;
  // The client reads the normalised text again when it is handed it: that
  // reading must be this one, or the address is refused.
  auto again = read_once(first->text);
  if (!again || again->text != first->text || again->host != first->host || again->port != first->port)
    return launcher::fail(launcher::ErrorKind::Other, "the address does not read the same twice");
  return first;
}

launcher::Outcome<Address> read_web(std::string_view text) {
  auto a = read(text);
  if (!a) return a;
  if (a->scheme != "http" && a->scheme != "https")
    return launcher::fail(launcher::ErrorKind::Other, "Protocol \"" + a->scheme + "\" not supported");
  if (a->host.empty()) return launcher::fail(launcher::ErrorKind::Other, reason(CURLUE_NO_HOST));
  return a;
}

}  // namespace platform::url
