// Deflate64 streams written bit by bit, for the tests of the decoder: stored
// blocks, blocks of the fixed code or of a code the test gives (also a block
// header with any code-length code and sequence, to write broken tables), and
// a small compressor over the 64 KiB window (greedy matches up to 65538 bytes
// long, up to 65536 bytes back).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

class Deflate64Writer {
 public:
  // `count` bits of `value`, lowest first (header fields, extra bits).
  Deflate64Writer& bits(std::uint32_t value, int count) {
    pending_ |= static_cast<std::uint64_t>(value & ((std::uint64_t{1} << count) - 1)) << count_;
    count_ += count;
    while (count_ >= 8) {
      out_ += static_cast<char>(pending_ & 0xff);
      pending_ >>= 8;
      count_ -= 8;
    }
    return *this;
  }
  // A prefix code of `length` bits, its highest bit first.
  Deflate64Writer& code(std::uint32_t value, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    return bits(reversed, length);
  }
  Deflate64Writer& header(bool last, int type) { return bits(last ? 1 : 0, 1).bits(static_cast<std::uint32_t>(type), 2); }
  Deflate64Writer& align() { return bits(0, (8 - count_) % 8); }
  // A whole stored block (at most 65535 bytes).
  Deflate64Writer& stored(bool last, std::string_view data) {
    header(last, 0).align();
    const auto n = static_cast<std::uint32_t>(data.size());
    bits(n, 16).bits(~n & 0xffffu, 16);
    out_ += data;
    return *this;
  }
  // Begins a block of the fixed code.
  Deflate64Writer& fixed(bool last) {
    header(last, 1);
    static const Deflate64Writer codes = [] {
      Deflate64Writer w;
      std::vector<std::uint8_t> literal(288), distance(32, 5);
      for (int i = 0; i < 288; ++i) literal[static_cast<std::size_t>(i)] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      w.use(literal, distance);
      return w;
    }();
    if (!fixed_) {
      literal_lengths_ = codes.literal_lengths_, distance_lengths_ = codes.distance_lengths_;
      literal_codes_ = codes.literal_codes_, distance_codes_ = codes.distance_codes_;
      fixed_ = true;
    }
    return *this;
  }
  // The header of a block of its own code: the counts as given, the
  // code-length code's lengths (by symbol, written in the header's order, the
  // first `code_length_count` of them), and the sequence of code-length
  // symbols with their extra bits.
  Deflate64Writer& table(bool last, int literal_count, int distance_count, const std::array<std::uint8_t, 19>& code_lengths,
                         const std::vector<std::pair<int, std::uint32_t>>& sequence, int code_length_count = 19) {
    static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    header(last, 2);
    bits(static_cast<std::uint32_t>(literal_count - 257), 5).bits(static_cast<std::uint32_t>(distance_count - 1), 5);
    bits(static_cast<std::uint32_t>(code_length_count - 4), 4);
    for (int i = 0; i < code_length_count; ++i) bits(code_lengths[static_cast<std::size_t>(order[i])], 3);
    auto codes = canonical(std::vector<std::uint8_t>(code_lengths.begin(), code_lengths.end()));
    for (auto [symbol, extra] : sequence) {
      code(codes[static_cast<std::size_t>(symbol)], code_lengths[static_cast<std::size_t>(symbol)]);
      if (symbol >= 16) bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
    return *this;
  }
  // Begins a block of the code of these lengths, each length written as a
  // four-bit code (0 to 15 get four bits each; no repeats).
  Deflate64Writer& dynamic(bool last, const std::vector<std::uint8_t>& literal, const std::vector<std::uint8_t>& distance) {
    std::array<std::uint8_t, 19> code_lengths{};
    for (int i = 0; i < 16; ++i) code_lengths[static_cast<std::size_t>(i)] = 4;
    std::vector<std::pair<int, std::uint32_t>> sequence;
    for (auto l : literal) sequence.emplace_back(l, 0);
    for (auto l : distance) sequence.emplace_back(l, 0);
    table(last, static_cast<int>(literal.size()), static_cast<int>(distance.size()), code_lengths, sequence);
    use(literal, distance);
    return *this;
  }
  // Makes the code of these lengths the current one (after a `table` header).
  Deflate64Writer& use(const std::vector<std::uint8_t>& literal, const std::vector<std::uint8_t>& distance) {
    literal_lengths_ = literal;
    distance_lengths_ = distance;
    literal_lengths_.resize(288);
    distance_lengths_.resize(32);
    literal_codes_ = canonical(literal_lengths_);
    distance_codes_ = canonical(distance_lengths_);
    fixed_ = false;
    return *this;
  }
  // A literal/length symbol of the current code (256: the end of the block).
  Deflate64Writer& symbol(int s) {
    return code(literal_codes_[static_cast<std::size_t>(s)], literal_lengths_[static_cast<std::size_t>(s)]);
  }
  Deflate64Writer& literal(unsigned char c) { return symbol(c); }
  Deflate64Writer& end_block() { return symbol(256); }
  // A match of `length` (3 to 65538) bytes `distance` (1 to 65536) back:
  // code 285 for a length beyond 258, or for any length when `long_code`.
  Deflate64Writer& match(std::uint32_t length, std::uint32_t distance, bool long_code = false) {
    static constexpr std::uint32_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
    static constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
    static constexpr std::uint32_t distance_base[32] = {
        1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
        257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    int l = 28;
    if (!long_code && length <= 258) {
      l = 27;
      while (length_base[l] > length) --l;
    }
    symbol(257 + l).bits(length - length_base[l], length_extra[l]);
    int d = 31;
    while (distance_base[d] > distance) --d;
    const int extra = d < 4 ? 0 : d / 2 - 1;
    code(distance_codes_[static_cast<std::size_t>(d)], distance_lengths_[static_cast<std::size_t>(d)]);
    return bits(distance - distance_base[d], extra);
  }
  // The stream so far, its last byte filled up with zero bits.
  std::string bytes() const {
    std::string s = out_;
    if (count_ != 0) s += static_cast<char>(pending_ & 0xff);
    return s;
  }

  static std::vector<std::uint32_t> canonical(const std::vector<std::uint8_t>& lengths) {
    std::uint32_t count[16] = {}, next[17] = {};
    for (auto l : lengths) ++count[l];
    count[0] = 0;
    for (int len = 1; len <= 15; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
    }
    return codes;
  }

 private:
  std::string out_;
  std::uint64_t pending_ = 0;  // bits not yet in `out_`, the next one lowest
  int count_ = 0;
  std::vector<std::uint8_t> literal_lengths_, distance_lengths_;
  std::vector<std::uint32_t> literal_codes_, distance_codes_;
  bool fixed_ = false;  // the current code is the fixed one
};

// A Deflate64 stream of `data`: blocks of `block_size` input bytes each
// (the last one shorter), block i stored when `stored(i)`, else of the fixed
// code with greedy matches that stay inside the block.
inline std::string deflate64_compress(std::string_view data, std::size_t block_size,
                                      const std::function<bool(std::size_t)>& stored) {
  Deflate64Writer w;
  if (data.empty()) return w.fixed(true).end_block().bytes();
  if (block_size == 0) block_size = data.size();
  std::vector<std::int64_t> head(std::size_t{1} << 16, -1);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  auto hash = [&](std::size_t i) { return ((byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2)) * 2654435761u) >> 16; };
  auto note = [&](std::size_t i) {
    if (i + 3 <= data.size()) head[hash(i)] = static_cast<std::int64_t>(i);
  };
  std::size_t i = 0;
  for (std::size_t block = 0; i < data.size(); ++block) {
    const std::size_t stop = std::min(data.size(), i + block_size);
    const bool last = stop == data.size();
    if (stored(block)) {
      while (i < stop) {
        const std::size_t n = std::min<std::size_t>(stop - i, 65535);
        w.stored(last && i + n == stop, data.substr(i, n));
        for (std::size_t k = i; k < i + n; ++k) note(k);
        i += n;
      }
      continue;
    }
    w.fixed(last);
    while (i < stop) {
      std::size_t length = 0, distance = 0;
      if (i + 3 <= data.size()) {
        const auto candidate = head[hash(i)];
        if (candidate >= 0 && i - static_cast<std::size_t>(candidate) <= 65536) {
          const auto from = static_cast<std::size_t>(candidate);
          const std::size_t most = std::min<std::size_t>(65538, stop - i);
          while (length < most && data[from + length] == data[i + length]) ++length;
          distance = i - from;
        }
      }
      if (length >= 3) {
        w.match(static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(distance));
        for (std::size_t k = i; k < i + length; ++k) note(k);
        i += length;
      } else {
        w.literal(static_cast<unsigned char>(data[i]));
        note(i);
        ++i;
      }
    }
    w.end_block();
  }
  return w.bytes();
}

}  // namespace testing_support
