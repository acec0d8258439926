// The page-file lookup with its fallbacks, content types and path decoding.
#include "base/text.hpp"
#include "shell/common/uri.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

// A hit is confirmed by comparing keys, so even an unsorted table cannot yield a wrong file; only
// a miss pays for the full scan.
std::optional<EmbeddedFile> find_exact(std::span<const EmbeddedFile> assets, std::string_view key) {
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it != assets.end() && it->key == key) return *it;
  // The table is sorted by the embedding tool; fall back to a scan should a
  // caller hand an unsorted one.
  auto lin = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  if (lin != assets.end()) return *lin;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The folder part is cut off first, so a dot in a folder name does not count: "/v1.2/readme" has
// no extension, "/img/A.PNG" gives "png".
std::string lower_extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return launcher::text::ascii_lower(name.substr(dot + 1));
}

std::optional<std::string> sniff_image(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The length test comes first because substr(8, 4) throws on fewer than 8 bytes. RIFF is a
  // shared container, so the name at byte 8 has to match too.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // The length is given because the text starts with a zero byte, at which a plain conversion
  // would stop.
  if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Two digits must follow: "%4" at the end is refused, while in "%41" the last index 2 is still
    // below the size 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

// "/about" tries "/about", "/about.html", "/about/index.html" and last "/index.html". An unknown
// path thus yields the start page, and nothing comes back only when the table lacks that too.
std::optional<EmbeddedFile> lookup_asset(std::span<const EmbeddedFile> assets, std::string_view path) {
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (auto f = find_exact(assets, key)) return f;
  if (auto f = find_exact(assets, key + ".html")) return f;
  std::string dir = key;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (auto f = find_exact(assets, dir + "/index.html")) return f;
  return find_exact(assets, "/index.html");
}

// Text types go by extension before the bytes are looked at, so a style sheet that begins with
// "BM" is not taken for a bitmap. Otherwise a ".png" with JPEG content is "image/jpeg".
std::string content_type(std::string_view key, std::string_view bytes) {
  const std::string ext = lower_extension(key);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  // Images: the bytes decide when they name a known format, else the extension.
  if (auto sniffed = sniff_image(bytes)) return *sniffed;
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "bmp") return "image/bmp";
  return "application/octet-stream";
}

}  // namespace shell
