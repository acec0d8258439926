// Fuzz target of the Deflate64 decoder. The input, after four bytes of
// settings, is
// - decoded as a stream under a limit, at once and in pieces of sizes the
//   settings give: never more output than the limit, no piece above 64 KiB,
//   and the same bytes, outcome and error both ways;
// - compressed (with a long run of one byte and a second copy after it when
//   the settings say so, for long matches and distances up to 64 KiB) by the
//   tests' own compressor, fixed-code and stored blocks as the settings
//   choose, and by zlib with Huffman codes only (blocks of their own codes):
//   each stream decodes to the data exactly, a limit one byte short fails,
//   and the stream without its last byte is never complete.
#include "base/deflate64.hpp"
#include "support/deflate64_writer.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Decoded {
  std::string bytes;
  bool ok = false;
  bool done = false;
  std::string error;
};

void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes `stream` under `limit`, fed in pieces whose sizes come from `seed`
// (one piece when it is 0).
Decoded decode(std::string_view stream, std::uint64_t limit, std::uint32_t seed) {
  launcher::Deflate64Decoder decoder(limit);
  Decoded d;
  auto out = [&](std::string_view piece) {
    check(!piece.empty() && piece.size() <= 65536);
    d.bytes.append(piece);
    check(d.bytes.size() <= limit);
    return true;
  };
  std::size_t at = 0;
  do {
    std::size_t n = stream.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, (seed >> 16) % 97);
    }
    const bool fed = decoder.feed(stream.substr(at, n), out);
    at += n;
    if (!fed) {
      d.error = decoder.error();
      d.done = false;
      check(!d.error.empty() && decoder.failed() && !decoder.done());
      // A failed decoder stays failed.
      check(!decoder.feed("x", out) && decoder.error() == d.error);
      return d;
    }
    d.done = decoder.done();
  } while (at < stream.size());
  check(decoder.size() == d.bytes.size() && decoder.error().empty());
  d.ok = true;
  return d;
}

std::string huffman_only(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void round_trip(const std::string& data, const std::string& stream, std::uint32_t seed) {
  auto whole = decode(stream, data.size(), 0);
  check(whole.ok && whole.done && whole.bytes == data);
  auto pieces = decode(stream, UINT64_MAX, seed | 1);
  check(pieces.ok && pieces.done && pieces.bytes == data);
  if (!data.empty()) {
    auto short_limit = decode(stream, data.size() - 1, seed);
    check(!short_limit.ok && short_limit.error == "inflated content is larger than " + std::to_string(data.size() - 1) + " bytes");
  }
  auto cut = decode(std::string_view(stream).substr(0, stream.size() - 1), UINT64_MAX, seed);
  check(!cut.done);
  auto longer = decode(stream + '\0', UINT64_MAX, 0);
  check(!longer.ok && longer.error == "corrupt Deflate64 stream: data after the last block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t settings = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
  const std::string data(reinterpret_cast<const char*>(raw) + 4, size - 4);

  // The input as a stream: at once and in pieces, the same.
  const std::uint64_t limit = (settings & 0x80000000u) ? UINT64_MAX : (settings & 0x3ffff);
  auto once = decode(data, limit, 0);
  auto pieces = decode(data, limit, settings | 1);
  check(once.ok == pieces.ok && once.done == pieces.done && once.error == pieces.error);
  check(once.bytes.size() <= limit);
  if (once.ok) check(once.bytes == pieces.bytes);

  // The input as data.
  std::string plain = data;
  if (settings & 0x40000000u) {
    plain.append(((settings >> 8) & 0xffff) % 66000, static_cast<char>(settings >> 24));
    plain += data;
  }
  const std::size_t block = 1 + ((settings >> 4) & 0x3ff) * 97;
  auto ours = testing_support::deflate64_compress(plain, block, [settings](std::size_t i) {
    return ((settings >> (i % 4)) & 1u) != 0;
  });
  round_trip(plain, ours, settings);
  round_trip(plain, huffman_only(plain), settings);
  return 0;
}

#ifdef DEFLATE64_FUZZ_SEEDS
// Built on its own by the run script: writes the first seeds into the folder
// it is given, and the first entry of each ZIP named after it as one more
// (the streams of 7z's Deflate64 encoder).
#include <fstream>
#include <iterator>

namespace {

void seed(const std::string& folder, const std::string& name, std::uint32_t settings, const std::string& body) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(settings >> (8 * i));
  std::ofstream(folder + "/" + name, std::ios::binary) << bytes << body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string folder = argv[1];
  using testing_support::Deflate64Writer;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "entry " + std::to_string(i * 7919 % 1000) + " of the list; ";
  seed(folder, "stored", 0x80000011u, Deflate64Writer().stored(true, "plain bytes").bytes());
  seed(folder, "fixed", 0x80000020u, testing_support::deflate64_compress(text, 0, [](std::size_t) { return false; }));
  seed(folder, "huffman", 0x80000300u, huffman_only(text));
  seed(folder, "long", 0x80000000u, Deflate64Writer().fixed(true).literal('a').match(65538, 1).match(3, 1, true).end_block().bytes());
  seed(folder, "spread", 0xc0ff7f05u, text.substr(0, 200));
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (zip.size() < 30) continue;
    auto le = [&](std::size_t at, int n) {
      std::uint32_t v = 0;
      for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(zip[at + static_cast<std::size_t>(k)]);
      return v;
    };
    const std::size_t start = 30 + le(26, 2) + le(28, 2);
    const std::size_t packed = le(18, 4);
    if (le(8, 2) != 9 || start + packed > zip.size()) continue;
    seed(folder, "zip" + std::to_string(i), 0x80000000u, zip.substr(start, packed));
  }
  return 0;
}
#endif
