#include "base/gzip.hpp"

#include <zlib.h>

#include <climits>

namespace launcher {

std::expected<std::string, std::string> gunzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper only (no zlib or raw stream).
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(std::string("cannot start the gzip decoder"));
  std::string out;
  char buffer[32768];
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && offset < bytes.size()) {
      auto n = std::min<std::size_t>(bytes.size() - offset, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      z.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && offset >= bytes.size()) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;   // no progress this round; more input or room follows
  }
  std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR || rc == Z_OK) return std::unexpected(std::string("unexpected end of gzip stream"));
  if (message == "incorrect header check" || message == "unknown compression method" ||
      message == "unknown header flags set") {
    return std::unexpected("invalid gzip header");
  }
  if (message == "incorrect data check" || message == "incorrect length check") {
    return std::unexpected("invalid gzip trailer: checksum mismatch");
  }
  return std::unexpected("corrupt deflate stream" + (message.empty() ? std::string() : ": " + message));
}

}  // namespace launcher
