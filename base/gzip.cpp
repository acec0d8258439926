/*
 * Inflates gzip data through a fixed buffer and passes the output on to a callback. The zlib
 * stream, the finished flag and the first error stay in State between calls of feed, so input can
 * arrive in pieces and a failed decoder repeats its error. gunzip is a single feed whose callback
 * collects the output and enforces the limit.
 */
#include "base/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace launcher {

// Kept behind a pointer so that its address stays fixed: zlib's inner state refers back to the
// z_stream it was started with.
struct GzipDecoder::State {
  z_stream z{};
  bool started = false;
  bool done = false;
  std::optional<Error> failed;   // the error once one occurred
  char buffer[32768];
};

namespace {

std::string error_text(const z_stream& z) {
  std::string message = z.msg ? z.msg : "";
  if (message == "incorrect header check" || message == "unknown compression method" ||
      message == "unknown header flags set") {
    return "invalid gzip header";
  }
  if (message == "incorrect data check" || message == "incorrect length check") {
    return "invalid gzip trailer: checksum mismatch";
  }
  return "corrupt deflate stream" + (message.empty() ? std::string() : ": " + message);
}

}  // namespace

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 15 window bits plus 16: a gzip wrapper only (no zlib or raw stream).
  state_->started = inflateInit2(&state_->z, 15 + 16) == Z_OK;
  if (!state_->started) state_->failed = Error{ErrorKind::Other, "cannot start the gzip decoder"};
}

GzipDecoder::~GzipDecoder() {
  if (state_->started) inflateEnd(&state_->z);
}

bool GzipDecoder::done() const { return state_->done; }

Outcome<bool> GzipDecoder::feed(std::string_view input, const std::function<Outcome<void>(std::string_view)>& out) {
  auto& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  while (!s.done && !input.empty()) {
    // avail_in is an unsigned int, so longer input is taken in parts.
    auto n = std::min<std::size_t>(input.size(), UINT_MAX);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.z.avail_in = static_cast<uInt>(n);
    input.remove_prefix(n);
    for (;;) {
      s.z.next_out = reinterpret_cast<Bytef*>(s.buffer);
      s.z.avail_out = sizeof s.buffer;
      int rc = inflate(&s.z, Z_NO_FLUSH);
      std::size_t produced = sizeof s.buffer - s.z.avail_out;
      if (produced > 0) {
        // Handed over before `rc` is examined, so the bytes produced by the call that ends the
        // stream are not lost.
        if (auto written = out(std::string_view(s.buffer, produced)); !written) {
          s.failed = written.error();
          return std::unexpected(*s.failed);
        }
      }
      if (rc == Z_STREAM_END) {
        s.done = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        s.failed = Error{ErrorKind::Other, error_text(s.z)};
        return std::unexpected(*s.failed);
      }
      // Everything of this piece is taken and nothing more is pending: the next piece.
      if (s.z.avail_in == 0 && s.z.avail_out > 0) break;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return s.done;
}

Outcome<std::string> gunzip(std::string_view bytes, std::size_t max_size) {
  GzipDecoder decoder;
  std::string out;
  auto keep = [&out, max_size](std::string_view piece) -> Outcome<void> {
    // `out` stays within max_size, so the subtraction cannot wrap. With a limit of 40000, a piece
    // of 32768 leaves 7232, and a next piece of 8000 is refused.
    if (piece.size() > max_size - out.size()) {
      return fail(ErrorKind::TooLarge, "inflated content is larger than " + std::to_string(max_size) + " bytes");
    }
    out.append(piece);
    return {};
  };
  auto fed = decoder.feed(bytes, keep);
  if (!fed) return std::unexpected(fed.error());
  // The input ran out before the trailer; empty input ends here too.
  if (!*fed) return fail(ErrorKind::Other, "unexpected end of gzip stream");
  return out;
}

}  // namespace launcher
