/*
 * Carries out the page's file, log, URL and settings commands and lists them as rows for the
 * command table. A row's handler picks its arguments by position, calls the matching plain
 * function and turns the outcome into JSON or a rejection. File reads, writes and existence tests
 * first send the path through resolve_inside_working_dir, which decides what the page may reach.
 * Commands that may wait long copy their arguments into a closure that runs on a worker thread,
 * while logging and the existence test answer at once.
 */
#include "app/commands.hpp"

#include "app/cache.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/working_dir.hpp"
#include "platform/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::string os_error(int code) { return io_error_from_errno(code).display(); }

// Closes the descriptor on every way out of read_file_bytes, early errors included. It must not be
// copied, since each copy would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Outcome<void> write_bytes(const std::string& path, std::string_view bytes) {
  auto target = resolve_inside_working_dir(path);
  if (!target) return std::unexpected(target.error());
  // Written beside the file and renamed over it: a failed write leaves the old
  // file whole, and a link that appeared after the check is replaced, not
  // followed.
  auto written = replace_file_keeping_mode(target->string(), bytes);
  // The message is kept but the kind becomes Other, as for the other file errors here.
  if (!written) return fail(ErrorKind::Other, written.error().display());
  return {};
}

}  // namespace

// Compares paths only after links and dot segments are resolved. With a working directory of
// /data/app, "a/../b.txt" becomes /data/app/b.txt and is accepted, while "../x" becomes /data/x
// and is refused. The part of a path that does not exist yet is allowed, so a file about to be
// created can be resolved too.
Outcome<fs::path> resolve_inside_working_dir(std::string_view path) {
  const std::string dir = working_dir();
  if (dir.empty()) return fail(ErrorKind::Other, "工作目录不可用，拒绝访问文件");
  // Under the page's rules only a NUL is refused before the path is resolved.
  if (name_fault(path, kPagePathRules)) return fail(ErrorKind::Other, "路径中含有空字符");
  std::error_code ec;
  // The base is resolved as well: if the working directory were reached through a link, resolved
  // paths below it would otherwise not start with it.
  fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return fail(ErrorKind::Other, os_error(ec.value()));
  fs::path given(path);
  fs::path absolute = given.is_absolute() ? given : base / given;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return fail(ErrorKind::Other, os_error(ec.value()));
  resolved = resolved.lexically_normal();
  if (!path_within(base, resolved)) return fail(ErrorKind::Other, "路径不在工作目录内，拒绝访问: " + std::string(path));
  return resolved;
}

Outcome<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
  auto target = resolve_inside_working_dir(path);
  if (!target) return std::unexpected(target.error());
  // Only a regular file is read; a FIFO or a device is refused without waiting.
  Fd f{::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return fail(ErrorKind::Other, os_error(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer belongs to the very file that is read.
  // Opening a directory for reading succeeds, hence the separate test that reports it as one.
  if (::fstat(f.fd, &st) != 0) return fail(ErrorKind::Other, os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Other, os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Other, os_error(EINVAL));
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; nothing is lost, so it is repeated.
    // This test has to come before the general error return.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Other, os_error(errno));
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool file_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;   // no file system takes such a name
  auto target = resolve_inside_working_dir(path);
  if (!target) {
    // Nothing outside the working directory is told; the answer keeps its shape.
    log::warn("launcher_lib", "file_exists: {}", target.error().text);
    return false;
  }
  struct stat st {};
  // Follows links and accepts every kind of entry, so a directory counts as existing. Any failure
  // of the call answers false.
  return ::stat(target->c_str(), &st) == 0;
}

Outcome<void> write_binary_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  return write_bytes(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Outcome<void> write_text_file(const std::string& path, const std::string& data) { return write_bytes(path, data); }

// Keeps one message on one line: a line feed becomes a backslash and an n. Backslashes already in
// the text are copied unchanged, so the result is for reading and cannot be turned back reliably.
std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR break lines in some viewers.
    if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      out += "\\u{85}";
      ++i;
      continue;
    }
    // Both separators take three bytes in UTF-8 (E2 80 A8 and E2 80 A9). Skipping two here and one
    // in the loop passes the whole sequence; one cut off at the end of the text is copied as it
    // is.
    if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u{2028}" : "\\u{2029}";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The level is free text from the caller, so it is escaped like the message. An unknown level is
// logged as Info but still shows its own name in the line; "print" goes to standard output instead
// of the log.
void log_message(const std::string& msg, const std::string& level) {
  const std::string lower = text::ascii_lower(level);
  std::string line = escape_line_breaks(level) + ": " + escape_line_breaks(msg);
  if (lower == "print") {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  log::Level l = log::Level::Info;
  if (lower == "error") {
    l = log::Level::Error;
  } else if (lower == "warn" || lower == "warning") {
    l = log::Level::Warn;
  }
  log::write(l, "launcher_lib", line);
}

Outcome<void> open_url(const std::string& url) {
  auto opened = platform::open_url(url);
  if (!opened) return fail(ErrorKind::Other, "Failed to open URL: " + opened.error().text);
  return {};
}

// A set with an empty value removes the key. The format "-s" selects the encrypted form and has to
// be given again on get, because the cache does not record which form was stored.
Outcome<std::string> cache_command(const std::string& cmd, const std::string& key, const std::string& value,
                                      const std::string& format) {
  if (cmd == "set") {
    if (key.empty()) return fail(ErrorKind::Other, "失败: key不能为空");
    if (!value.empty()) {
      auto saved = format == "-s" ? cache_set_encrypted(key, value) : cache_set(key, value);
      if (!saved) return fail(ErrorKind::Other, "保存 " + saved.error().describe());
      return std::string("success");
    }
    cache_remove(key);
    // Removal changes only the map in memory, so the save has to follow. If it fails, the key is
    // gone from memory while the file may still hold it.
    auto saved = cache_save();
    if (!saved) return fail(ErrorKind::Other, "移除失败 " + saved.error().describe());
    return std::string("success");
  }
  if (cmd == "get") {
    auto got = format == "-s" ? cache_get_decrypted(key) : cache_get(key);
    // A missing key answers an empty text, not a rejection, as does a stored value that does not
    // decrypt to valid UTF-8.
    return got.value_or(std::string());
  }
  return fail(ErrorKind::Other, "不支持的缓存指令 " + cmd);
}

// ---- rows ----------------------------------------------------------------------------

namespace {

using shell::Json;

// Drops the success value: the page's promise resolves with null, and an error passes through
// unchanged.
template <class T>
Outcome<shell::Json> unit(const Outcome<T>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Runs `work` on the worker pool: the event-loop thread, which delivers the
// page's calls, never waits for a file or for the system's handler.
template <class F>
rt::Task<Outcome<shell::Json>> off_the_loop(F work) {
  auto running = rt::run_blocking(std::move(work));
  co_return co_await std::move(running);
}

// Each byte becomes a JSON number, so the bytes 48 69 (hex) reach the page as [72,105].
Outcome<shell::Json> read_file_bytes_answer(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  Json out = Json::array();
  for (auto b : *bytes) out.push_back(b);
  return out;
}

// Not a coroutine itself: it returns the task made by off_the_loop, and its arguments end with the
// call. The closure therefore owns a copy of the path; the handlers below do the same.
rt::Task<Outcome<shell::Json>> read_file_bytes_row(CommandArgs a) {
  auto work = [path = a.text(0)] { return read_file_bytes_answer(path); };
  return off_the_loop(std::move(work));
}

Outcome<shell::Json> log_message_row(const CommandArgs& a) {
  log_message(a.text(0), a.text(1));
  return Json(nullptr);
}

// A path outside the working directory gives false here, not a rejection.
Outcome<shell::Json> file_exists_row(const CommandArgs& a) { return Json(file_exists(a.text(0))); }

rt::Task<Outcome<shell::Json>> write_binary_file_row(CommandArgs a) {
  auto work = [path = a.text(0), data = a.bytes(1)] { return unit(write_binary_file(path, data)); };
  return off_the_loop(std::move(work));
}

rt::Task<Outcome<shell::Json>> write_text_file_row(CommandArgs a) {
  auto work = [path = a.text(0), data = a.text(1)] { return unit(write_text_file(path, data)); };
  return off_the_loop(std::move(work));
}

rt::Task<Outcome<shell::Json>> open_url_row(CommandArgs a) {
  auto work = [url = a.text(0)] { return unit(open_url(url)); };
  return off_the_loop(std::move(work));
}

// A set writes the settings file (and waits for the disk): off the loop too.
rt::Task<Outcome<shell::Json>> cache_command_row(CommandArgs a) {
  auto work = [cmd = a.text(0), key = a.text(1), value = a.text(2), format = a.text(3)]() -> Outcome<shell::Json> {
    auto r = cache_command(cmd, key, value, format);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  };
  return off_the_loop(std::move(work));
}

}  // namespace

// The order of the names in a row is the index its handler reads, so data is place 1 in both write
// commands. The kind must match too: text() on a Bytes argument would throw.
std::vector<CommandRow> file_command_rows() {
  return {
      // The file reads and writes and the URL hand-off wait for the file
      // system or the system's handler: they run off the event-loop thread,
      // as the settings command does.
      task("read_file_bytes", {{"path"}}, read_file_bytes_row),
      at_once("log_message", {{"msg"}, {"level"}}, log_message_row),
      at_once("file_exists", {{"path"}}, file_exists_row),
      task("write_binary_file", {{"path"}, {"data", ArgKind::Bytes}}, write_binary_file_row),
      task("write_text_file", {{"path"}, {"data"}}, write_text_file_row),
      task("open_url", {{"url"}}, open_url_row),
  };
}

// The handler reads all four places whatever the cmd is, so a get needs value and format in its
// list as well.
std::vector<CommandRow> settings_command_rows() {
  return {task("cache_command", {{"cmd"}, {"key"}, {"value"}, {"format"}}, cache_command_row)};
}

}  // namespace launcher
