// Gzip (RFC 1952) decoding of a whole stream held in memory: the header, the
// deflate data and the trailer, whose CRC-32 and length must match what was
// inflated.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace launcher {

// The inflated content of the first gzip member of `bytes`; what follows that
// member is not read. The error text says what was wrong ("invalid gzip
// header", "corrupt deflate stream", "invalid gzip trailer: checksum
// mismatch", "unexpected end of gzip stream").
std::expected<std::string, std::string> gunzip(std::string_view bytes);

}  // namespace launcher
