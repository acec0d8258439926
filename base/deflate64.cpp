#include "base/deflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace launcher {
namespace {

constexpr int kMaxCodeLength = 15;
constexpr int kFastBits = 10;  // codes up to this long are found by one table look-up
constexpr std::size_t kWindowSize = std::size_t{1} << 16;
constexpr std::size_t kWindowMask = kWindowSize - 1;

constexpr int kLiteralCodes = 288;  // 286 and 287 are part of the fixed code but name nothing
constexpr int kMaxLiteralCount = 286;
constexpr int kDistanceCodes = 32;
constexpr int kCodeLengthCodes = 19;

// Lengths of the codes 257 to 285 and distances of the codes 0 to 31: the
// smallest value of each and the number of extra bits that follow it.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, kDistanceCodes> kDistanceBase = {
    1,    2,    3,    4,    5,    7,    9,    13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537, 2049, 3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistanceCodes> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,
                                                                     4, 5, 5, 6, 6, 7, 7,  8,  8,  9,  9,
                                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a block header gives the code-length code's lengths.
constexpr std::array<std::uint8_t, kCodeLengthCodes> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical prefix code, built from the code length of each symbol.
struct Code {
  std::array<std::uint16_t, kMaxCodeLength + 1> count{};  // the number of codes of each length
  std::array<std::uint16_t, kLiteralCodes> symbol{};      // the symbols in the order of their codes
  // By the next kFastBits input bits: the symbol << 4 | the code's length, or
  // 0 when the code is longer (or there is none).
  std::array<std::uint16_t, std::size_t{1} << kFastBits> fast{};
  bool empty = true;
};

enum class Shape { Complete, Single, Empty, Incomplete, OverSubscribed };

Shape build(Code& code, const std::uint8_t* lengths, int n) {
  code.count.fill(0);
  for (int i = 0; i < n; ++i) ++code.count[lengths[i]];
  code.count[0] = 0;
  int left = 1;  // codes of the current length still free
  int used = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - code.count[len];
    if (left < 0) return Shape::OverSubscribed;
    used += code.count[len];
  }
  std::array<std::uint16_t, kMaxCodeLength + 2> next{};
  for (int len = 1; len <= kMaxCodeLength; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + code.count[len]);
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != 0) code.symbol[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  code.fast.fill(0);
  unsigned value = 0;  // the canonical code of the next symbol, first bit highest
  int index = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    for (int k = 0; k < code.count[len]; ++k, ++value, ++index) {
      if (len > kFastBits) continue;
      // The stream gives a code's first bit first, so the table is indexed by the code reversed.
      unsigned reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
      for (unsigned at = reversed; at < (1u << kFastBits); at += 1u << len)
        code.fast[at] = static_cast<std::uint16_t>(code.symbol[index] << 4 | len);
    }
    value <<= 1;
  }
  code.empty = used == 0;
  if (used == 0) return Shape::Empty;
  if (left == 0) return Shape::Complete;
  // One code of one bit, the other one-bit code unused: how a block with a
  // single distance (or only its end) is written.
  if (used == 1 && code.count[1] == 1) return Shape::Single;
  return Shape::Incomplete;
}

constexpr int kNeedMore = -1;
constexpr int kNoSymbol = -2;

// The symbol whose code begins the low `nbits` bits of `bits` (the rest are
// zero), and the code's length; kNeedMore when those bits hold no whole code,
// kNoSymbol when they begin with a code that names nothing.
int peek(const Code& code, std::uint64_t bits, int nbits, int& length) {
  const unsigned entry = code.fast[bits & ((1u << kFastBits) - 1)];
  if (entry != 0) {
    length = static_cast<int>(entry & 15);
    return length <= nbits ? static_cast<int>(entry >> 4) : kNeedMore;
  }
  int value = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    if (len > nbits) return kNeedMore;
    value |= static_cast<int>((bits >> (len - 1)) & 1);
    const int count = code.count[len];
    if (value - first < count) {
      length = len;
      return code.symbol[static_cast<std::size_t>(index + value - first)];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return kNoSymbol;
}

struct FixedCodes {
  Code literals, distances;
  FixedCodes() {
    std::array<std::uint8_t, kLiteralCodes> lengths{};
    for (int i = 0; i < kLiteralCodes; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build(literals, lengths.data(), kLiteralCodes);
    lengths.fill(5);
    build(distances, lengths.data(), kDistanceCodes);
  }
};

const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
  return codes;
}

enum class Step {
  BlockHeader,
  StoredLength,
  StoredData,
  CodeCounts,
  CodeLengthCode,
  CodeLengths,
  Symbol,
  LengthExtra,
  DistanceSymbol,
  DistanceExtra,
  Copy,
  Done,
};

std::string corrupt(std::string_view why) { return "corrupt Deflate64 stream: " + std::string(why); }

}  // namespace

struct Deflate64Decoder::State {
  std::uint64_t max_size = 0;
  std::uint64_t total = 0;  // bytes inflated
  std::uint64_t bits = 0;   // input bits not yet used, the next one lowest; those above `nbits` are zero
  int nbits = 0;
  const unsigned char* in = nullptr;
  const unsigned char* end = nullptr;

  Step step = Step::BlockHeader;
  bool last = false;  // the current block is the last one
  bool failed = false;
  std::string error;

  std::uint32_t stored_left = 0;
  int literal_count = 0, distance_count = 0, length_code_count = 0, have = 0;
  std::array<std::uint8_t, kCodeLengthCodes> code_length_lengths{};
  std::array<std::uint8_t, kMaxLiteralCount + kDistanceCodes> lengths{};
  Code length_code, literals, distances;
  const Code* literal_code = nullptr;
  const Code* distance_code = nullptr;
  int symbol = 0;
  std::uint32_t length = 0, distance = 0;

  // The last 64 KiB of output; bytes from `flushed` to `pos` are not handed on yet.
  std::vector<unsigned char> window = std::vector<unsigned char>(kWindowSize);
  std::size_t pos = 0, flushed = 0;

  void refill() {
    while (nbits <= 56 && in != end) {
      bits |= static_cast<std::uint64_t>(*in++) << nbits;
      nbits += 8;
    }
  }
  void drop(int n) {
    bits >>= n;
    nbits -= n;
  }
  std::uint32_t take(int n) {
    auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }

  std::string too_large() const { return "inflated content is larger than " + std::to_string(max_size) + " bytes"; }

  // Hands on the bytes not handed on yet; a full window starts over. An
  // empty text, or why it failed.
  std::string flush(const Output& out) {
    if (pos > flushed) {
      const bool taken = out(std::string_view(reinterpret_cast<const char*>(window.data()) + flushed, pos - flushed));
      flushed = pos;
      if (!taken) return "the inflated bytes were not taken";
    }
    if (pos == kWindowSize) pos = flushed = 0;
    return {};
  }

  void end_block() { step = last ? Step::Done : Step::BlockHeader; }

  // Decodes as far as the input goes; returns with `step` telling where to go
  // on, and an empty text, or why the stream failed.
  std::string run(const Output& out) {
    for (;;) {
      refill();
      switch (step) {
        case Step::BlockHeader: {
          if (nbits < 3) return {};
          last = take(1) != 0;
          switch (take(2)) {
            case 0:
              drop(nbits % 8);  // a stored block begins at a byte
              step = Step::StoredLength;
              break;
            case 1:
              literal_code = &fixed_codes().literals;
              distance_code = &fixed_codes().distances;
              step = Step::Symbol;
              break;
            case 2:
              step = Step::CodeCounts;
              break;
            default:
              return corrupt("invalid block type");
          }
          break;
        }

        case Step::StoredLength: {
          if (nbits < 32) return {};
          const auto len = take(16);
          const auto complement = take(16);
          if (len != (~complement & 0xffffu)) return corrupt("invalid stored block length");
          stored_left = len;
          step = Step::StoredData;
          break;
        }

        case Step::StoredData: {
          while (stored_left > 0) {
            if (total == max_size) return too_large();
            std::size_t n = 1;
            if (nbits >= 8) {
              window[pos] = static_cast<unsigned char>(take(8));
            } else {
              if (in == end) return {};
              n = static_cast<std::size_t>(std::min<std::uint64_t>(
                  {stored_left, static_cast<std::uint64_t>(end - in), kWindowSize - pos, max_size - total}));
              std::memcpy(&window[pos], in, n);
              in += n;
            }
            pos += n;
            total += n;
            stored_left -= static_cast<std::uint32_t>(n);
            if (pos == kWindowSize) {
              if (auto why = flush(out); !why.empty()) return why;
            }
          }
          end_block();
          break;
        }

        case Step::CodeCounts: {
          if (nbits < 14) return {};
          literal_count = 257 + static_cast<int>(take(5));
          distance_count = 1 + static_cast<int>(take(5));
          length_code_count = 4 + static_cast<int>(take(4));
          if (literal_count > kMaxLiteralCount) return corrupt("too many literal/length codes");
          code_length_lengths.fill(0);
          have = 0;
          step = Step::CodeLengthCode;
          break;
        }

        case Step::CodeLengthCode: {
          while (have < length_code_count) {
            refill();
            if (nbits < 3) return {};
            code_length_lengths[kCodeLengthOrder[static_cast<std::size_t>(have++)]] = static_cast<std::uint8_t>(take(3));
          }
          const auto shape = build(length_code, code_length_lengths.data(), kCodeLengthCodes);
          if (shape == Shape::OverSubscribed) return corrupt("over-subscribed code-length code");
          if (shape != Shape::Complete) return corrupt("incomplete code-length code");
          have = 0;
          step = Step::CodeLengths;
          break;
        }

        case Step::CodeLengths: {
          const int wanted = literal_count + distance_count;
          while (have < wanted) {
            refill();
            int len = 0;
            const int sym = peek(length_code, bits, nbits, len);
            if (sym == kNeedMore) return {};
            if (sym == kNoSymbol) return corrupt("invalid code-length code");
            if (sym < 16) {
              drop(len);
              lengths[static_cast<std::size_t>(have++)] = static_cast<std::uint8_t>(sym);
              continue;
            }
            const int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
            if (nbits < len + extra) return {};
            drop(len);
            const int repeat = (sym == 18 ? 11 : 3) + static_cast<int>(take(extra));
            std::uint8_t value = 0;
            if (sym == 16) {
              if (have == 0) return corrupt("a repeated code length with none before it");
              value = lengths[static_cast<std::size_t>(have - 1)];
            }
            if (repeat > wanted - have) return corrupt("too many code lengths");
            std::fill_n(lengths.begin() + have, repeat, value);
            have += repeat;
          }
          if (lengths[256] == 0) return corrupt("no end-of-block code");
          switch (build(literals, lengths.data(), literal_count)) {
            case Shape::OverSubscribed: return corrupt("over-subscribed literal/length code");
            case Shape::Incomplete: return corrupt("incomplete literal/length code");
            default: break;
          }
          switch (build(distances, lengths.data() + literal_count, distance_count)) {
            case Shape::OverSubscribed: return corrupt("over-subscribed distance code");
            case Shape::Incomplete: return corrupt("incomplete distance code");
            default: break;
          }
          literal_code = &literals;
          distance_code = &distances;
          step = Step::Symbol;
          break;
        }

        case Step::Symbol: {
          for (;;) {
            refill();
            int len = 0;
            const int sym = peek(*literal_code, bits, nbits, len);
            if (sym == kNeedMore) return {};
            if (sym == kNoSymbol) return corrupt("invalid literal/length code");
            drop(len);
            if (sym < 256) {
              if (total == max_size) return too_large();
              window[pos++] = static_cast<unsigned char>(sym);
              ++total;
              if (pos == kWindowSize) {
                if (auto why = flush(out); !why.empty()) return why;
              }
              continue;
            }
            if (sym == 256) {
              end_block();
            } else if (sym <= 285) {
              symbol = sym - 257;
              step = Step::LengthExtra;
            } else {
              return corrupt("invalid literal/length code");
            }
            break;
          }
          break;
        }

        case Step::LengthExtra: {
          const int extra = kLengthExtra[static_cast<std::size_t>(symbol)];
          if (nbits < extra) return {};
          length = kLengthBase[static_cast<std::size_t>(symbol)] + take(extra);
          step = Step::DistanceSymbol;
          break;
        }

        case Step::DistanceSymbol: {
          if (distance_code->empty) return corrupt("a length code in a block without distance codes");
          int len = 0;
          const int sym = peek(*distance_code, bits, nbits, len);
          if (sym == kNeedMore) return {};
          if (sym == kNoSymbol) return corrupt("invalid distance code");
          drop(len);
          symbol = sym;
          step = Step::DistanceExtra;
          break;
        }

        case Step::DistanceExtra: {
          const int extra = kDistanceExtra[static_cast<std::size_t>(symbol)];
          if (nbits < extra) return {};
          distance = kDistanceBase[static_cast<std::size_t>(symbol)] + take(extra);
          if (distance > total) return corrupt("distance too far back");
          if (length > max_size - total) return too_large();
          step = Step::Copy;
          break;
        }

        case Step::Copy: {
          while (length > 0) {
            const std::size_t from = (pos - distance) & kWindowMask;
            const std::size_t n = std::min<std::size_t>({length, kWindowSize - pos, kWindowSize - from});
            if (from < pos && distance < n) {
              // The copy overlaps what it writes: byte by byte, repeating the last `distance` bytes.
              for (std::size_t i = 0; i < n; ++i) window[pos + i] = window[from + i];
            } else {
              // Apart, or (wrapped round the window) reading only bytes this copy has not written yet.
              std::memmove(&window[pos], &window[from], n);
            }
            pos += n;
            total += n;
            length -= static_cast<std::uint32_t>(n);
            if (pos == kWindowSize) {
              if (auto why = flush(out); !why.empty()) return why;
            }
          }
          step = Step::Symbol;
          break;
        }

        case Step::Done: {
          // What is left of the last block's final byte is padding; a whole byte more is not.
          if (nbits >= 8 || in != end) return corrupt("data after the last block");
          return {};
        }
      }
    }
  }
};

Deflate64Decoder::Deflate64Decoder(std::uint64_t max_size) : state_(std::make_unique<State>()) {
  state_->max_size = max_size;
}

Deflate64Decoder::~Deflate64Decoder() = default;

bool Deflate64Decoder::done() const { return !state_->failed && state_->step == Step::Done; }

bool Deflate64Decoder::failed() const { return state_->failed; }

const std::string& Deflate64Decoder::error() const { return state_->error; }

std::uint64_t Deflate64Decoder::size() const { return state_->total; }

bool Deflate64Decoder::feed(std::string_view input, const Output& out) {
  auto& s = *state_;
  if (s.failed) return false;
  s.in = reinterpret_cast<const unsigned char*>(input.data());
  s.end = s.in + input.size();
  auto why = s.run(out);
  if (why.empty()) why = s.flush(out);
  s.in = s.end = nullptr;
  if (!why.empty()) {
    s.failed = true;
    s.error = std::move(why);
    return false;
  }
  return true;
}

}  // namespace launcher
