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
std::expected<Address, std::string> read_once(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(reason(CURLUE_MALFORMED_INPUT));
  Handle u(curl_url());
  if (!u) return std::unexpected(reason(CURLUE_OUT_OF_MEMORY));
  const std::string input(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(reason(rc));
  Address a;
  auto normalised = part(u.get(), CURLUPART_URL);
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!normalised || !scheme) return std::unexpected(reason(CURLUE_MALFORMED_INPUT));
  a.text = std::move(*normalised);
  a.scheme = std::move(*scheme);
  a.host = part(u.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || end != port->data() + port->size()) return std::unexpected(reason(CURLUE_BAD_PORT_NUMBER));
    a.port = n;
  }
  return a;
}

}  // namespace

std::expected<Address, std::string> read(std::string_view text) {
  auto first = read_once(text);
  if (!first) return first;
  // The client reads the normalised text again when it is handed it: that
  // reading must be this one, or the address is refused.
  auto again = read_once(first->text);
  if (!again || again->text != first->text || again->host != first->host || again->port != first->port)
    return std::unexpected(std::string("the address does not read the same twice"));
  return first;
}

std::expected<Address, std::string> read_web(std::string_view text) {
  auto a = read(text);
  if (!a) return a;
  if (a->scheme != "http" && a->scheme != "https")
    return std::unexpected("Protocol \"" + a->scheme + "\" not supported");
  if (a->host.empty()) return std::unexpected(reason(CURLUE_NO_HOST));
  return a;
}

}  // namespace platform::url
