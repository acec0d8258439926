// The Deflate64 decoder: hand-made streams for what Deflate64 adds to deflate
// (length code 285 with 16 extra bits, distance codes 30 and 31, the 64 KiB
// window), stored blocks and tables of a block's own code, every kind of
// invalid stream, the output limit, cut-off streams and input in pieces.
#include "support/noise.hpp"
#include "base/deflate64.hpp"
#include "support/deflate64_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using launcher::Deflate64Decoder;
using launcher::inflate64;
using testing_support::Deflate64Writer;
using Lengths = std::vector<std::uint8_t>;

using testing_support::noise;

namespace {

// What a match of `length` bytes `distance` back appends to `out`.
void copy_back(std::string& out, std::size_t length, std::size_t distance) {
  // Bytes are copied one at a time because a match may overlap its own output: with "a", length 3
  // and distance 1, each step reads the byte just appended and gives "aaaa". The distance must lie
  // between 1 and the current size of `out`.
  for (std::size_t i = 0; i < length; ++i) out += out[out.size() - distance];
}

// Lengths with the given symbols set.
Lengths lengths(std::size_t count, std::initializer_list<std::pair<int, int>> set) {
  // A symbol that is not set keeps length 0, which means it has no code. `count` is how many
  // lengths the table covers, so each symbol must be below it: 258 is the least that holds symbol
  // 257.
  Lengths l(count, 0);
  for (auto [symbol, length] : set) l[static_cast<std::size_t>(symbol)] = static_cast<std::uint8_t>(length);
  return l;
}

// 65536 bytes in two stored blocks: the whole window.
Deflate64Writer window_of(const std::string& bytes) {
  // A stored block's length field has 16 bits, so 65535 bytes is the most one block can hold and
  // the last byte needs a second block. Neither block is marked final, so the caller must append
  // one that is.
  Deflate64Writer w;
  w.stored(false, std::string_view(bytes).substr(0, 65535)).stored(false, std::string_view(bytes).substr(65535));
  return w;
}

// Decodes `stream` under `limit` in pieces of `piece` bytes; the output, and
// the error text or "" (or "cut off" for a stream that did not end).
std::pair<std::string, std::string> decode(std::string_view stream, std::uint64_t limit = UINT64_MAX,
                                           std::size_t piece = SIZE_MAX) {
  Deflate64Decoder decoder(limit);
  std::string out;
  std::size_t at = 0;
  // The body runs once even for an empty stream, so a cut at 0 still goes through feed() and not
  // just past it.
  do {
    // A piece of SIZE_MAX takes the whole stream at once; otherwise the last piece is whatever is
    // left.
    const auto n = std::min(piece, stream.size() - at);
    const bool ok = decoder.feed(stream.substr(at, n), [&](std::string_view bytes) {
      EXPECT_LE(bytes.size(), 65536u);
      out.append(bytes);
      // The limit is checked while bytes arrive, so output past it shows up even when the feed
      // fails afterwards.
      EXPECT_LE(out.size(), limit) << "never more than the limit";
      return true;
    });
    at += n;
    // The bytes handed out before the failure are returned with the error, which lets callers
    // check them against the limit.
    if (!ok) return {out, decoder.error()};
  } while (at < stream.size());
  EXPECT_EQ(decoder.size(), out.size());
  return {out, decoder.done() ? "" : "cut off"};
}

}  // namespace

TEST(Deflate64, StreamsOfEveryBlockTypeAndTheDeflate64Codes) {
  // The window has to be full before distance 65536 is valid. The first three copies add 5 + 4 + 6
  // = 15 bytes, so the last one starts reading at 65551 - 65536 = index 15.
  const std::string window = noise(65536, 1);
  std::string far = window;
  copy_back(far, 5, 32769);   // code 30, no extra value
  copy_back(far, 4, 49152);   // code 30, the largest extra value
  copy_back(far, 6, 49153);   // code 31
  copy_back(far, 7, 65536);   // code 31, the whole window back
  std::string far_own = window;
  copy_back(far_own, 3, 40000);
  copy_back(far_own, 300, 65536);

  // A table written with the repeat codes: 'a' (1 bit), 256 and 257 to 259
  // (3 bits each, 257 to 259 as one repeat), one distance code of one bit.
  std::array<std::uint8_t, 19> repeat_code{};
  // Lengths 2, 2, 2, 3, 3 use up the code space exactly: 3/4 + 2/8 = 1. Anything less or more
  // would be refused before the repeat codes are read.
  repeat_code[1] = 2, repeat_code[3] = 2, repeat_code[16] = 2, repeat_code[17] = 3, repeat_code[18] = 3;
  // Each pair is a code-length symbol and its extra value. 18 with 86 gives 11 + 86 = 97 zeros,
  // for symbols 0 to 96; then 'a' gets 1. 18 with 127 gives 138 zeros and the two 17s ten each, up
  // to symbol 255. 3 is the length of 256, and 16 with 0 repeats it three times, for 257 to 259.
  // That makes 260 lengths, and the final 1 belongs to the distance code.
  const std::vector<std::pair<int, std::uint32_t>> repeat_sequence = {
      {18, 86}, {1, 0}, {18, 127}, {17, 7}, {17, 7}, {3, 0}, {16, 0}, {1, 0}};

  // The expected sizes follow from literals plus match lengths: one literal and a match of 65538
  // give 65539 bytes, and the repeat-code case gives 1 + 3 + 4 + 5 = 13. Code 285 reaches 65538 as
  // base 3 plus the largest 16-bit value, 65535.
  const struct {
    const char* what;
    std::string stream;
    std::string expected;
  } cases[] = {
      {"an empty stored block", Deflate64Writer().stored(true, "").bytes(), ""},
      {"stored blocks", Deflate64Writer().stored(false, "abc").stored(true, "def").bytes(), "abcdef"},
      {"fixed-code literals", Deflate64Writer().fixed(true).literal('h').literal('i').end_block().bytes(), "hi"},
      {"code 285: 16 extra bits, the longest match",
       Deflate64Writer().fixed(true).literal('a').match(65538, 1).end_block().bytes(), std::string(65539, 'a')},
      {"code 285 over base 3 with extra value 0",
       Deflate64Writer().fixed(true).literal('x').literal('y').match(3, 2, true).end_block().bytes(), "xyxyx"},
      {"length 258 as code 284 with 31", Deflate64Writer().fixed(true).literal('z').match(258, 1).end_block().bytes(),
       std::string(259, 'z')},
      {"distance codes 30 and 31 in fixed-code blocks",
       window_of(window).fixed(true).match(5, 32769).match(4, 49152).match(6, 49153).match(7, 65536).end_block().bytes(), far},
      {"32 distance codes in a block of its own code",
       window_of(window)
           .dynamic(true, lengths(286, {{'a', 2}, {256, 2}, {257, 2}, {285, 2}}), lengths(32, {{30, 1}, {31, 1}}))
           .match(3, 40000).match(300, 65536).end_block().bytes(),
       far_own},
      {"one distance code of one bit",
       Deflate64Writer().dynamic(true, lengths(258, {{'a', 1}, {256, 2}, {257, 2}}), lengths(1, {{0, 1}}))
           .literal('a').match(3, 1).end_block().bytes(),
       "aaaa"},
      {"a block of only its end, without distance codes",
       Deflate64Writer().dynamic(false, lengths(257, {{256, 1}}), lengths(1, {})).end_block().stored(true, "!").bytes(), "!"},
      {"a table with the repeat codes 16, 17 and 18",
       Deflate64Writer().table(true, 260, 1, repeat_code, repeat_sequence)
           .use(lengths(260, {{'a', 1}, {256, 3}, {257, 3}, {258, 3}, {259, 3}}), lengths(1, {{0, 1}}))
           .literal('a').match(3, 1).match(4, 1).match(5, 1).end_block().bytes(),
       std::string(13, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = inflate64(c.stream);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 64 KiB of noise; the two
    // sizes are shown instead.
    EXPECT_TRUE(*got == c.expected) << got->size() << " bytes, " << c.expected.size() << " expected";
    // The limit is exactly the expected size, so reaching it must not count as passing it, even at
    // 0 for the empty block. Pieces of one byte make the decoder stop and resume inside lengths,
    // codes and extra bits.
    EXPECT_EQ(decode(c.stream, c.expected.size(), 1), std::make_pair(c.expected, std::string())) << "byte by byte";
  }
}

TEST(Deflate64, InvalidStreamsAreRefused) {
  // Code-length codes for the table cases. `all_one` asks for 19 codes of one bit where two fit,
  // `single` and `half` each fill only half of the code space, and `fine` fills it: 1/2 + 1/4 +
  // 1/8 + 1/8 = 1.
  std::array<std::uint8_t, 19> all_one{}, single{}, half{}, fine{};
  all_one.fill(1);
  single[0] = 1;
  half[0] = 2, half[1] = 2;
  fine[0] = 1, fine[1] = 2, fine[16] = 3, fine[18] = 3;

  // Each stream breaks one rule, often by the smallest step. After 32768 bytes a distance of 32769
  // is one too far, and 287 literal/length codes are one more than the 286 allowed. Two repeats of
  // 138 zeros make 276 lengths where the table has room for 257 + 1 = 258. A stored length of 5
  // needs its complement after it, not another 5. Two distance codes of two bits fill half of the
  // space and are refused, while a single code of one bit is accepted in the test above.
  const std::pair<std::string, const char*> cases[] = {
      {Deflate64Writer().header(true, 3).bits(0, 13).bytes(), "invalid block type"},
      {Deflate64Writer().header(true, 0).align().bits(5, 16).bits(5, 16).bytes(), "invalid stored block length"},
      {Deflate64Writer().fixed(true).match(3, 1).end_block().bytes(), "distance too far back"},
      {Deflate64Writer().fixed(true).literal('a').match(3, 2).end_block().bytes(), "distance too far back"},
      {Deflate64Writer().stored(false, noise(32768, 2)).fixed(true).match(3, 32769).end_block().bytes(), "distance too far back"},
      {Deflate64Writer().fixed(true).symbol(286).bytes(), "invalid literal/length code"},
      {Deflate64Writer().fixed(true).symbol(287).bytes(), "invalid literal/length code"},
      {Deflate64Writer().table(true, 287, 1, fine, {}).bytes(), "too many literal/length codes"},
      {Deflate64Writer().table(true, 257, 1, all_one, {}).bytes(), "over-subscribed code-length code"},
      {Deflate64Writer().table(true, 257, 1, single, {}).bytes(), "incomplete code-length code"},
      {Deflate64Writer().table(true, 257, 1, half, {}).bytes(), "incomplete code-length code"},
      {Deflate64Writer().table(true, 257, 1, fine, {{16, 0}}).bytes(), "a repeated code length with none before it"},
      {Deflate64Writer().table(true, 257, 1, fine, {{18, 127}, {18, 127}}).bytes(), "too many code lengths"},
      {Deflate64Writer().dynamic(true, lengths(257, {{'a', 1}, {'b', 1}}), lengths(1, {})).bytes(), "no end-of-block code"},
      {Deflate64Writer().dynamic(true, lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), lengths(1, {})).bytes(),
       "over-subscribed literal/length code"},
      {Deflate64Writer().dynamic(true, lengths(257, {{'a', 2}, {256, 2}}), lengths(1, {})).bytes(), "incomplete literal/length code"},
      {Deflate64Writer().dynamic(true, lengths(258, {{256, 1}, {257, 1}}), lengths(3, {{0, 1}, {1, 1}, {2, 1}})).bytes(),
       "over-subscribed distance code"},
      {Deflate64Writer().dynamic(true, lengths(258, {{256, 1}, {257, 1}}), lengths(2, {{0, 2}, {1, 2}})).bytes(),
       "incomplete distance code"},
      {Deflate64Writer().dynamic(true, lengths(258, {{'a', 1}, {256, 2}, {257, 2}}), lengths(1, {}))
           .literal('a').symbol(257).bits(0, 16).bytes(),
       "a length code in a block without distance codes"},
      {Deflate64Writer().dynamic(true, lengths(258, {{'a', 1}, {256, 2}, {257, 2}}), lengths(1, {{0, 1}}))
           .literal('a').symbol(257).code(1, 1).bits(0, 16).bytes(),
       "invalid distance code"},
      {Deflate64Writer().dynamic(true, lengths(257, {{256, 1}}), lengths(1, {})).code(1, 1).bits(0, 16).bytes(),
       "invalid literal/length code"},
      {Deflate64Writer().stored(true, "ab").bytes() + "x", "data after the last block"},
      {Deflate64Writer().fixed(true).end_block().bytes() + std::string(1, '\0'), "data after the last block"},
  };
  for (const auto& [stream, why] : cases) {
    SCOPED_TRACE(why);
    auto got = inflate64(stream);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, std::string("corrupt Deflate64 stream: ") + why);
    // The error must not depend on how the input was split, so the text is compared with that of
    // the whole-stream decode.
    EXPECT_EQ(decode(stream, UINT64_MAX, 1).second, got.error().text) << "byte by byte";
  }

  // A failed decoder stays failed; trailing data in a later piece fails as well.
  Deflate64Decoder decoder;
  auto sink = [](std::string_view) { return true; };
  ASSERT_TRUE(decoder.feed(Deflate64Writer().stored(true, "ab").bytes(), sink));
  EXPECT_TRUE(decoder.done());
  EXPECT_FALSE(decoder.feed("x", sink));
  EXPECT_EQ(decoder.error(), "corrupt Deflate64 stream: data after the last block");
  // done() was true after the last block and turns false again, so a caller that checks it only at
  // the end still sees the failure.
  EXPECT_FALSE(decoder.done());
  // Even an empty piece fails now: the refusal comes from the stored state, not from the new
  // input.
  EXPECT_FALSE(decoder.feed("", sink));
}

TEST(Deflate64, NeverMoreOutputThanTheLimit) {
  const std::string window = noise(70000, 3);
  // Each stream is paired with its exact output size, and each passes the limit in a different
  // way: by a literal, by a long overlapping match, inside a stored block, and by a match that
  // reaches back over the whole window (65536 + 1000 = 66536).
  const std::pair<std::string, std::size_t> streams[] = {
      {Deflate64Writer().fixed(true).literal('a').literal('b').end_block().bytes(), 2},
      {Deflate64Writer().fixed(true).literal('a').match(65538, 1).end_block().bytes(), 65539},
      {Deflate64Writer().stored(false, window.substr(0, 40000)).stored(true, window.substr(40000, 30000)).bytes(), 70000},
      {window_of(window.substr(0, 65536)).fixed(true).match(1000, 65536).end_block().bytes(), 66536},
  };
  for (const auto& [stream, size] : streams) {
    SCOPED_TRACE(size);
    EXPECT_EQ(decode(stream, size).second, "");
    // One byte short, nothing at all and half way: for the 2-byte stream these are 1, 0 and 1.
    for (std::size_t limit : {size - 1, std::size_t{0}, size / 2}) {
      // Pieces of 777 bytes let the longer stored streams reach the limit in a later feed, so the
      // count of output has to carry over between calls.
      auto [out, error] = decode(stream, limit, 777);
      EXPECT_EQ(error, "inflated content is larger than " + std::to_string(limit) + " bytes");
      EXPECT_LE(out.size(), limit);
    }
  }

  // Output that is not taken ends the decoding.
  Deflate64Decoder decoder;
  // A sink that returns false gets an error text of its own, so a caller can tell a refused write
  // from corrupt input.
  EXPECT_FALSE(decoder.feed(Deflate64Writer().stored(true, "ab").bytes(), [](std::string_view) { return false; }));
  EXPECT_EQ(decoder.error(), "the inflated bytes were not taken");
}

TEST(Deflate64, CutOffStreamsAreNeverComplete) {
  const std::string stream = Deflate64Writer()
                                 .stored(false, "stored ")
                                 .dynamic(false, lengths(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}), lengths(2, {{0, 1}, {1, 1}}))
                                 .literal('a').literal('b').match(3, 2).end_block()
                                 .fixed(true).literal('!').match(300, 1).end_block()
                                 .bytes();
  // The whole stream has to decode first, or the cuts below would prove nothing. "ab" with a match
  // of 3 at distance 2 gives "ababa", and "!" with a match of 300 gives 301 of them.
  ASSERT_EQ(inflate64(stream).value_or("failed"), "stored ababa" + std::string(301, '!'));
  // The cuts fall at every byte, hence inside headers, code tables, codes and stored data of all
  // three block types.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Fed in pieces, a missing end is no error, since more input could follow: feed() succeeds and
    // done() stays false. The one-call form below knows that nothing follows and reports it.
    EXPECT_EQ(decode(std::string_view(stream).substr(0, cut)).second, "cut off");
    EXPECT_EQ(inflate64(std::string_view(stream).substr(0, cut)).error().text, "unexpected end of Deflate64 stream");
  }
}

TEST(Deflate64, LargeStreamsInAnyPiecesGiveTheSameBytes) {
  // Noise with copies of parts of it 50000, 65536 and 40000 bytes back, and a
  // long run: long matches and far distances.
  std::string data = noise(100000, 4);
  // Each copy is measured from the size at that moment: the first starts at index 50000, the
  // second at 104000 - 65536 = 38464, the third at 109000 - 40000 = 69000. The run of 70000 is
  // longer than the longest match, 65538, so a single match cannot cover it.
  data += data.substr(data.size() - 50000, 4000);
  data += data.substr(data.size() - 65536, 5000);
  data += data.substr(data.size() - 40000, 3000);
  data += std::string(70000, 'r');
  std::vector<std::string> streams = {
      testing_support::deflate64_compress(data, 50000, [](std::size_t i) { return i == 1; }),
      testing_support::deflate64_compress(data, 0, [](std::size_t) { return false; }),
  };
  // zlib's blocks of their own codes (Huffman codes only: deflate and Deflate64 read them alike).
  {
    z_stream z{};
    // Negative window bits make zlib write raw deflate without its header and trailer. Without
    // matches no length code 285 can occur, the one that the two formats read differently.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY), Z_OK);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can write
    // everything and return Z_STREAM_END.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The unused tail must go, because the decoder refuses bytes after the last block.
    out.resize(z.total_out);
    deflateEnd(&z);
    streams.push_back(out);
  }
  for (const auto& stream : streams) {
    // The 182000 bytes of output are more than twice the 64 KiB window, so for each piece size the
    // window has to wrap round with its state kept between feeds.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(piece);
      auto [out, error] = decode(stream, data.size(), piece);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(out == data);
    }
  }
}
