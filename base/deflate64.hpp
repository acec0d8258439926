// Deflate64 decoding: the deflate format of RFC 1951 with three changes, a
// window of 64 KiB, length code 285 meaning 3 plus 16 extra bits (3 to 65538
// bytes), and distance codes 30 and 31 (14 extra bits each over 32769 and
// 49153, so up to 65536 bytes back). ZIP entries of compression method 9 hold
// such a stream. Input comes in pieces and the inflated bytes leave in pieces,
// never more of them than the limit the decoder was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <version>
#ifdef __cpp_lib_expected
#include "base/error.hpp"
#endif

namespace launcher {

class Deflate64Decoder {
 public:
  // Takes the next piece of inflated bytes; answers false to end the
  // decoding (the caller keeps its own reason).
  using Output = std::function<bool(std::string_view)>;

  // `max_size`: the most bytes the stream may inflate to. A stream that would
  // give more fails at the first byte beyond it ("inflated content is larger
  // than N bytes"), and that byte is never handed on.
  explicit Deflate64Decoder(std::uint64_t max_size = UINT64_MAX);
  ~Deflate64Decoder();
  Deflate64Decoder(const Deflate64Decoder&) = delete;
  Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

  // Inflates the next piece of input, handing the inflated bytes to `out` in
  // pieces of at most 64 KiB. Answers false when the stream is corrupt or
  // `out` answered false ("the inflated bytes were not taken"); `error()`
  // then says why, and every later call answers false again.
  //
  // A stream ends with its last block: any byte after the one that holds the
  // last block's end (in this piece or a later one) fails it with "corrupt
  // Deflate64 stream: data after the last block". Other faults are "corrupt
  // Deflate64 stream: " and what was wrong (the reserved block type, a stored
  // block's length, an over-subscribed or incomplete code, a code that names
  // nothing, a distance past the start of the output).
  bool feed(std::string_view input, const Output& out);

  // Whether the last block has ended (after the last piece: false when the
  // stream was cut off).
  bool done() const;
  bool failed() const;
  // Why the decoding failed; empty while it has not.
  const std::string& error() const;
  // The number of bytes inflated so far.
  std::uint64_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#ifdef __cpp_lib_expected
// A whole stream held in memory, inflated. Errors are those of the decoder,
// and "unexpected end of Deflate64 stream" when the stream is cut off.
inline Outcome<std::string> inflate64(std::string_view stream, std::size_t max_size = SIZE_MAX) {
  Deflate64Decoder decoder(max_size);
  std::string out;
  if (!decoder.feed(stream, [&out](std::string_view piece) {
        out.append(piece);
        return true;
      }))
    return fail(ErrorKind::Other, decoder.error());
  if (!decoder.done()) return fail(ErrorKind::Other, "unexpected end of Deflate64 stream");
  return out;
}
#endif

}  // namespace launcher
