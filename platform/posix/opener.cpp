// The desktop's default handler on Linux is reached through xdg-open.
#include "platform/opener.hpp"

#include "base/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The target travels as one argument and no shell reads it, so characters such as & in an address
// stay plain text. A failed start and a failed wait pass on their own error texts.
Outcome<void> run_handler(const std::string& target) {
  auto child = spawn("xdg-open", {target}, SpawnOptions{.search_path = true});
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (status->success()) return {};
  // A handler ended by a signal has no exit code to look up; like codes outside 1 to 4, it gets
  // its text from describe().
  if (status->exited) {
    switch (status->code) {
      case 1: return fail(ErrorKind::Other, "the system handler refused the request");
      case 2: return fail(ErrorKind::Other, "the system handler cannot find " + target);
      case 3: return fail(ErrorKind::Other, "no program on this system can open it");
      case 4: return fail(ErrorKind::Other, "the system handler failed to open it");
      default: break;
    }
  }
  return fail(ErrorKind::Other, "the system handler failed (" + status->describe() + ")");
}

}  // namespace

Outcome<void> open_url(std::string_view url) {
  using launcher::text::starts_with_nocase;
  if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://"))
    return fail(ErrorKind::Other, "only http and https addresses can be opened");
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and count as
  // blanks.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail(ErrorKind::Other, "the address holds blanks or control characters");
  return run_handler(std::string(url));
}

Outcome<void> open_path(const std::filesystem::path& path) {
  // An absolute path begins with a slash, so the handler cannot take it for an option.
  if (!path.is_absolute()) return fail(ErrorKind::Other, "not an absolute path: " + path.string());
  struct stat st {};
  // stat follows links, so a link whose target is gone fails here with the system's reason.
  if (::stat(path.c_str(), &st) != 0)
    return fail(ErrorKind::Other, "cannot open " + path.string() + ": " + std::strerror(errno));
  return run_handler(path.string());
}

}  // namespace platform
