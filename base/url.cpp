/*
 * Reads an absolute URL far enough to know its scheme, host and port; what follows the authority
 * is not examined. parse_absolute_url trims the input, takes the scheme, cuts out the authority
 * and splits it into host and port text. parse_host then sends the host to parse_ipv6, to
 * parse_ipv4 or through the domain checks, and returns its serialised form. Failures travel
 * upwards as short reason texts in std::expected. No state is kept between calls.
 */
#include "base/url.hpp"

#include "base/text.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace launcher {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted; anything else would be computed as if it were A to
// F.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The comparison is exact, so the scheme must already be lower case, as parse_absolute_url makes
// it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes also accept backslashes as slashes and have their hosts treated as domains.
// "file" has to be named here because it has no default port.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Code points that may never appear in a host; a domain forbids a few more.
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// This runs after percent_decode, so a '%' found here is one left over from decoding, and an
// encoded delimiter such as %2F is refused as the '/' it became.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f; }


std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. Decoding is a single pass: "%2541"
    // gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A plain "0" is a single character, so
  // it skips both prefix branches and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      // The radix test makes "08" an error rather than decimal 8, whereas "010" is octal and gives
      // 8.
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffull * 256) value = 0xffffffffull * 256;  // saturate: it fails below anyway
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      // The last piece is added even when empty, so the result has at least one element and
      // callers may use back() without a check. A trailing dot shows up as an empty last part.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4, looking at the last label alone and ignoring one
// trailing dot. A name like "example.5" therefore goes to parse_ipv4 and fails there instead of
// being kept as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last number fills all the bytes that the earlier ones leave. In "127.1" two numbers give a
  // limit of 256^3, and the address is 1 + (127 << 24), written as 127.0.0.1. With four numbers
  // the limit is 256.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Takes the text between the brackets and returns the address with brackets added. The pieces are
// filled from the left; compress remembers the index just after "::", so that the later pieces can
// be moved to the right end once their number is known.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const std::string error = "invalid IPv6 address";
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields '\0', which is neither a digit, a hex digit nor a separator, so
  // looking ahead needs no separate bounds check.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(error);
    p += 2;
    // The "::" takes up one piece itself, which stays zero, so it stands for at least one group.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::unexpected(error);
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress) return std::unexpected(error);
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < in.size()) {
      if (length == 0) return std::unexpected(error);
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, which is why no more than six may come before it.
      p -= length;
      if (piece > 6) return std::unexpected(error);
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(error);
          }
        }
        if (!is_digit(at(p)) || p >= in.size()) return std::unexpected(error);
        while (p < in.size() && is_digit(at(p))) {
          auto number = static_cast<std::uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a leading zero is refused, so "01" is an error here although
            // parse_ipv4 would take it as octal.
            return std::unexpected(error);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::unexpected(error);
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(error);
      break;
    }
    if (p < in.size() && at(p) == ':') {
      ++p;
      // A single colon at the end is an error. For "1::" the first colon is passed here and the
      // second is handled at the top of the loop.
      if (p >= in.size()) return std::unexpected(error);
    } else if (p < in.size()) {
      return std::unexpected(error);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end by swapping them with zeros, last one first. For
    // "::1", piece is 2 and compress is 1, so one swap takes the 1 from index 1 to index 7.
    auto swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(error);
  }
  // Serialise with the longest run of zero pieces (two or more) compressed.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs: 1:0:0:2:3:0:0:4 is written
    // as [1::2:3:0:0:4].
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A preceding piece has already written its own colon, so one more completes "::"; at the
      // start of the address both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string h;
    std::uint16_t v = pieces[i];
    // The body runs at least once so that a zero piece outside the compressed run is written as
    // "0".
    do {
      h.insert(h.begin(), digits[v % 16]);
      v = static_cast<std::uint16_t>(v / 16);
    } while (v != 0);
    out += h;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The check also refuses a lone "[", so the input has at least two characters when both
    // brackets are cut off.
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
    }
    return std::string(input);
  }
  auto domain = percent_decode(input);
  if (!text::valid_utf8(domain)) return std::unexpected("invalid international domain name");
  // ASCII letters fold to lower case; other characters are kept as they are.
  for (auto& c : domain) c = lower(c);
  if (domain.empty()) return std::unexpected("empty host");
  for (char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

std::expected<UrlParts, std::string> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and blanks go, tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  UrlParts url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    url.scheme.push_back(lower(input[i++]));
  if (i >= input.size() || input[i] != ':') return std::unexpected("relative URL without a base");
  // rest and the views cut from it point into input, which must not change from here on.
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::size_t slashes = 0;
  while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
  if (url.scheme == "file") {
    if (slashes < 2) return url;   // no authority
    rest.remove_prefix(2);
  } else if (special) {
    // Any number of slashes is accepted, even none, so "https:example.com" has the host
    // example.com.
    rest.remove_prefix(slashes);
  } else {
    if (slashes < 2) return url;   // an opaque or plain path: no host
    rest.remove_prefix(2);
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);

  // The last '@' ends the user information, so "a@b@c" has the host c. The part before it is
  // dropped and does not reach UrlParts.
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && hostport.empty()) return std::unexpected("empty host");

  std::string_view host_text = hostport;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < hostport.size(); ++k) {
    char c = hostport[k];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits after the ']'.
    if (c == ':' && !in_brackets) {
      host_text = hostport.substr(0, k);
      port_text = hostport.substr(k + 1);
      break;
    }
  }

  if (url.scheme == "file") {
    if (port_text) return std::unexpected("invalid port number");
    if (host_text.empty()) return url;
    auto host = parse_host(host_text, true);
    if (!host) return std::unexpected(host.error());
    // "localhost" means the same as no host in a file URL, so both leave the field unset.
    if (*host != "localhost") url.host = *host;
    return url;
  }
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    // A non-special URL may have an empty host, but not together with a port.
    if (port_text && !port_text->empty()) return std::unexpected("empty host");
    url.host = std::string();
    return url;
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = *host;

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value small enough that a long digit string cannot
      // overflow; leading zeros do no harm.
      if (port > 65535) return std::unexpected("invalid port number");
    }
    // A scheme without a default port compares as an empty optional, which differs from any
    // number, so its port is kept.
    if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

}  // namespace launcher
