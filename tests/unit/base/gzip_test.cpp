/*
 * Checks gzip decoding both in one call, with gunzip, and in pieces, with GzipDecoder, whose
 * callback receives the output and can refuse it. Most cases are cut or altered copies of one
 * 26-byte stream, so a test's offsets tell which part of the format it touches. The two forms
 * differ at a missing end: gunzip reports an error, while the decoder answers false and waits for
 * more. Both stop at the end of the first member and leave what follows unread.
 */
#include "base/gzip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace launcher;

namespace {

// The values are appended one by one, so zero bytes are kept, where a plain string literal would
// end at the first.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// "hello\n" as a gzip stream: header, deflate data, CRC-32 0x363a3020, length 6.
const std::string kHello = bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xcb, 0x48, 0xcd,
                                  0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00});

// `s` is a copy, so the shared stream stays as it is for the other cases. `at` must be inside it.
std::string with_byte(std::string s, std::size_t at, int value) {
  s[at] = static_cast<char>(value);
  return s;
}

}  // namespace

// The offsets follow the layout of kHello: header in bytes 0 to 9, deflate data in 10 to 17, CRC
// in 18 to 21 and length in 22 to 25, low byte first. Cutting at 18 therefore removes just the
// trailer, and 0xff at byte 10 sets both block type bits, which gives the invalid type 3.
TEST(Gunzip, ChecksHeaderDataAndTrailer) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<std::string> want;   // nothing: an error
    std::string error;
  } cases[] = {
      {"a whole stream", kHello, "hello\n", ""},
      {"bytes after the member are not read", kHello + "garbage", "hello\n", ""},
      {"a wrong CRC", with_byte(kHello, 18, 0x21), std::nullopt, "invalid gzip trailer: checksum mismatch"},
      {"a wrong length", with_byte(kHello, 22, 0x07), std::nullopt, "invalid gzip trailer: checksum mismatch"},
      {"no trailer", kHello.substr(0, 18), std::nullopt, "unexpected end of gzip stream"},
      {"cut in the data", kHello.substr(0, 12), std::nullopt, "unexpected end of gzip stream"},
      {"empty", "", std::nullopt, "unexpected end of gzip stream"},
      {"plain JSON", R"({"files":[]})", std::nullopt, "invalid gzip header"},
      {"a zlib stream", bytes({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), std::nullopt, "invalid gzip header"},
      {"broken deflate data", with_byte(kHello, 10, 0xff), std::nullopt, "corrupt deflate stream: invalid block type"},
  };
  for (const auto& c : cases) {
    auto got = gunzip(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().text, c.error) << c.label;
      EXPECT_EQ(got.error().kind, ErrorKind::Other) << c.label;
    }
  }
  // Inflating stops as soon as it passes the limit, with the kind that a
  // caller refuses a too large input by.
  auto limited = gunzip(kHello, 5);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text, "inflated content is larger than 5 bytes");
  EXPECT_EQ(limited.error().kind, ErrorKind::TooLarge);
  // Output of exactly the limit is accepted: "hello\n" has 6 bytes.
  EXPECT_EQ(gunzip(kHello, 6), "hello\n");
}

TEST(Gunzip, InflatesMoreThanOneBuffer) {
  // 100 KiB fill the decoder's 32 KiB buffer several times.
  std::string header = bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff});
  // Stored deflate blocks (no compression) of 100 KiB in pieces of 65535 and the rest.
  std::string body;
  std::size_t left = 100 * 1024;
  // Two rounds: 65535 bytes, then 102400 - 65535 = 36865.
  while (left > 0) {
    std::size_t n = std::min<std::size_t>(left, 65535);
    left -= n;
    // `left` is already reduced here, so the final-block bit is set in the last round only. The
    // type bits stay 0, for stored.
    body.push_back(static_cast<char>(left == 0 ? 1 : 0));
    body.push_back(static_cast<char>(n & 0xff));
    body.push_back(static_cast<char>(n >> 8));
    // The length is followed by its complement, low byte first; the mask drops the high bits that
    // ~ sets in the wider type.
    body.push_back(static_cast<char>(~n & 0xff));
    body.push_back(static_cast<char>((~n >> 8) & 0xff));
    body.append(n, '\0');
  }
  // CRC-32 of 102400 zero bytes, and the length.
  std::string trailer = bytes({0x61, 0x85, 0xf8, 0x4a, 0x00, 0x90, 0x01, 0x00});
  auto got = gunzip(header + body + trailer);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, std::string(100 * 1024, '\0'));
}

TEST(GzipDecoder, PiecesGiveWhatTheWholeGives) {
  for (std::size_t step : {1u, 2u, 7u, 100u}) {
    GzipDecoder d;
    std::string out;
    // Starts as "not finished", so that the loop below is entered; it ends at an error or once the
    // decoder reports the end of the member.
    Outcome<bool> fed = false;
    auto input = kHello + "after the member";
    // With step 1 the loop ends after byte 26 and the tail is never fed. With step 7 the fourth
    // piece holds two bytes of it, and with step 100 one piece holds all of it.
    for (std::size_t at = 0; at < input.size() && fed && !*fed; at += step) {
      fed = d.feed(std::string_view(input).substr(at, step), [&](std::string_view p) -> Outcome<void> {
        out.append(p);
        return {};
      });
    }
    ASSERT_TRUE(fed) << step << ": " << fed.error();
    EXPECT_TRUE(*fed) << step;
    EXPECT_TRUE(d.done());
    EXPECT_EQ(out, "hello\n") << step;
  }
  GzipDecoder cut;
  auto keep = [](std::string_view) -> Outcome<void> { return {}; };
  // All the data is there but no trailer: this is "not finished", not a failure.
  EXPECT_EQ(cut.feed(kHello.substr(0, 18), keep), false);
  EXPECT_FALSE(cut.done());

  GzipDecoder bad;
  // The first piece is just the header; the rest follows with a changed CRC, so the mismatch is
  // found in a later feed.
  EXPECT_EQ(bad.feed(kHello.substr(0, 10), keep), false);
  auto wrong = bad.feed(with_byte(kHello, 18, 0x21).substr(10), keep);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "invalid gzip trailer: checksum mismatch");
  EXPECT_EQ(bad.feed("more", keep).error().text, wrong.error().text) << "a failed decoder stays failed";

  GzipDecoder refused;
  auto stop = refused.feed(kHello, [](std::string_view) -> Outcome<void> {
    return fail(ErrorKind::NoSpace, "disk full");
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text, "disk full");
  EXPECT_EQ(stop.error().kind, ErrorKind::NoSpace) << "the writer's failure is handed on as it is";
}
