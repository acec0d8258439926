// Gzip (RFC 1952) decoding: the header, the deflate data and the trailer,
// whose CRC-32 and length must match what was inflated. Of a stream held in
// memory at once, or fed piece by piece (a file inflated while it is read).
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace launcher {

// The inflated content of the first gzip member of `bytes`; what follows that
// member is not read. The error text says what was wrong ("invalid gzip
// header", "corrupt deflate stream", "invalid gzip trailer: checksum
// mismatch", "unexpected end of gzip stream", "inflated content is larger
// than N bytes": inflating stops as soon as it passes `max_size`). The kind
// is TooLarge for that last one, else Other.
Outcome<std::string> gunzip(std::string_view bytes, std::size_t max_size = SIZE_MAX);

// The same decoding over input that comes in pieces. Errors are those of gunzip.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Inflates the next piece of input, handing the inflated bytes to `out` as
  // they come (an error that `out` answers, its kind kept, ends the decoding with it). Answers
  // true once the first member's trailer was read and checked; input after it
  // is not read.
  Outcome<bool> feed(std::string_view input, const std::function<Outcome<void>(std::string_view)>& out);

  // After the last piece: whether the member was complete.
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace launcher
