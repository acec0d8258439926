/*
 * Checks and measures UTF-8, and rewrites text for JSON, log lines and ASCII case-insensitive
 * comparison. The scanning functions rest on sequence_length: first_invalid_utf8 finds the
 * position of the first bad byte, utf8_error measures the bad sequence there, and lossy_utf8 uses
 * that measure to know how far to skip. escape_controls is debug_quote without the outer quotes.
 * The functions share no state; append_json_string adds to the caller's string, while the others
 * return their result.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace launcher::text {
namespace {

// Length of the well-formed sequence starting at bytes[i], or 0.
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  // b and cont read bytes[i + k] without a bounds check, so each test below compares left first
  // and relies on short-circuiting to stop before the end.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const std::size_t left = bytes.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms. A stray continuation
  // byte (80 to BF) fits no range and falls through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;   // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII, most of any text here, is passed over eight bytes at a time.
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. Any
      // non-ASCII byte hands over to sequence_length, with i still on a sequence boundary.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    auto n = sequence_length(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  auto at = first_invalid_utf8(bytes);
  if (!at) return std::nullopt;
  const std::size_t i = *at;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const unsigned char c = b(0);
  std::size_t need = 0;
  // These bounds apply to the second byte alone and must stay in step with the E0, ED, F0 and F4
  // checks in sequence_length.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (need == 0) return Utf8Error{i, 1};
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= bytes.size()) return Utf8Error{i, std::nullopt};
    const unsigned char v = b(k);
    const bool ok = k == 1 ? (v >= lo && v <= hi) : (v & 0xC0) == 0x80;
    // k is the number of bytes that still fitted: E2 82 41 fails at k = 2, so the length is 2 and
    // 41 is read again as ordinary text.
    if (!ok) return Utf8Error{i, k};
  }
  return Utf8Error{i, need};   // not reached: a complete sequence is valid
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto e = utf8_error(bytes);
    if (!e) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, e->valid_up_to);
    out += "\xEF\xBF\xBD";
    // Without a length the text ended mid-sequence, so the whole rest goes under one U+FFFD.
    // Either way at least one byte is dropped, which guarantees that the loop ends.
    std::size_t skip = e->error_len ? *e->error_len : bytes.size() - e->valid_up_to;
    bytes.remove_prefix(e->valid_up_to + skip);
  }
  return out;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto n = sequence_length(text, i);
    // The views point into the storage behind text, so that storage must outlive the result.
    if (n == 0) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes would be negative and pass the c < 0x20 test without this
    // cast.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char code[16];
          std::snprintf(code, sizeof code, "\\u{%x}", c);
          out += code;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

std::string escape_controls(std::string_view text) {
  std::string quoted = debug_quote(text);
  // debug_quote puts a quote at both ends even for empty text, so the size is at least 2 and the
  // subtraction cannot wrap.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace launcher::text
