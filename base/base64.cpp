/*
 * Decodes strict base64 in two passes. The first finds where the data symbols end and rejects any
 * stray symbol, impossible length, wrong padding or leftover bits; the second can then turn
 * symbols into bytes without checking again.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace launcher {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string at(unsigned char symbol, std::size_t offset) {
  return std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Outcome<std::string> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t data = 0;
  while (data < n && text[data] != '=') {
    auto c = static_cast<unsigned char>(text[data]);
    if (symbol_value(c) < 0) return fail(ErrorKind::Other, "Invalid symbol " + at(c, data));
    ++data;
  }
  for (std::size_t i = data; i < n; ++i) {
    if (text[i] != '=') return fail(ErrorKind::Other, "Invalid symbol " + at(static_cast<unsigned char>(text[i]), i));
  }
  // One symbol over a group of four carries 6 bits, too few for a byte.
  if (data % 4 == 1) return fail(ErrorKind::Other, "Invalid input length: " + std::to_string(n));
  if (n - data != (4 - data % 4) % 4) return fail(ErrorKind::Other, "Invalid padding");
  if (data % 4 != 0) {
    auto last = static_cast<unsigned char>(text[data - 1]);
    // Two trailing symbols hold 12 bits for one byte, three hold 18 for two, so 4 or 2 low bits
    // must be zero: "QQ==" passes (Q is 16), "QR==" fails (R is 17).
    int unused_bits = data % 4 == 2 ? 0x0f : 0x03;
    if (symbol_value(last) & unused_bits) return fail(ErrorKind::Other, "Invalid last symbol " + at(last, data - 1));
  }
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    // Old bits shifted off the top are already written; at most 12 are pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace launcher
