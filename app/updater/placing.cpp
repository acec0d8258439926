#include "app/updater/placing.hpp"

#include "app/report.hpp"
#include "app/updater/body_sink.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/list_file.hpp"
#include "base/crypto.hpp"
#include "base/durable.hpp"
#include "base/file_io.hpp"
#include "base/gzip.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "launcher_lib::updater::downloader";

// Creates a file of our own for writing: whatever stands at the path (an
// earlier run's leftover, a link) is removed first, and the new file is made
// there without following a link. Answers the descriptor, or -1 with errno.
int create_fresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

Outcome<void> digest_mismatch(const std::string& expected, const std::string& actual) {
  log_and_report(kTarget, "文件 MD5 校验失败，预期: " + expected + ", 实际: " + actual);
  return fail(ErrorKind::DigestMismatch, "文件 MD5 校验失败");
}

// A game's program arrives as data: a file placed under a name that ends in
// ".exe" may be run by whoever may read it (its builds are made for a system
// without execute permissions).
void allow_running_a_program(const std::string& path) {
  if (!path.ends_with(".exe")) return;
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  if (ec) return;
  auto run = fs::perms::none;
  if ((perms & fs::perms::owner_read) != fs::perms::none) run |= fs::perms::owner_exec;
  if ((perms & fs::perms::group_read) != fs::perms::none) run |= fs::perms::group_exec;
  if ((perms & fs::perms::others_read) != fs::perms::none) run |= fs::perms::others_exec;
  fs::permissions(path, run, fs::perm_options::add, ec);
}

// The partial file goes (placed, moved on, or dropped): its validator goes
// first, so that a validator is never left without its partial file.
void drop_validator(const DownloadTarget& t) {
  std::error_code ec;
  fs::remove(t.validator_path(), ec);
}

}  // namespace

std::string DownloadTarget::validator_path() const { return validator_path_of(partial_path); }

std::vector<std::string> DownloadTarget::written_paths() const {
  std::vector<std::string> out{download_path, partial_path, validator_path(), final_path, inflate_temp_path(final_path)};
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string inflate_temp_path(const std::string& final_path) { return final_path + ".tmp"; }

Outcome<DownloadTarget> download_target(const std::string& game_dir, const std::string& base_url,
                                        const FileInfo& entry) {
  auto download = game_file_path(game_dir, entry.file_name);
  auto final = game_file_path(game_dir, entry.origin_name);
  if (!download || !final) {
    return std::unexpected(
        Error{ErrorKind::BadList, "文件名不安全: " + text::debug_quote(download ? entry.origin_name : entry.file_name)});
  }
  std::string url_name = entry.file_name;
  std::replace(url_name.begin(), url_name.end(), '\\', '/');
  DownloadTarget t;
  t.url = file_url(base_url, url_name);
  t.download_path = download->lexically_normal().string();
  t.final_path = final->lexically_normal().string();
  t.partial_path = t.download_path + ".part";
  t.md5 = entry.md5;
  t.gzip = (entry.flag & 1) != 0;
  t.final_size = entry.origin_size;
  // A plain download is the final file. A gzip download is as large as the
  // list says; a list that does not say gets what deflate can add at most.
  t.download_size_known = !t.gzip || entry.file_size != 0;
  t.download_limit = !t.gzip             ? entry.origin_size
                     : entry.file_size != 0 ? entry.file_size
                                            : entry.origin_size + entry.origin_size / 64 + (64u << 10);
  return t;
}

Outcome<std::uint64_t> prepare_folders(const DownloadTarget& t) {
  std::error_code ec;
  auto partial_dir = fs::path(t.partial_path).parent_path();
  if (!fs::is_directory(partial_dir, ec)) {
    ec.clear();
    fs::create_directories(partial_dir, ec);
    if (ec) return std::unexpected(log_error_with("fail to create download directory", errno_error(ErrorKind::Write, ec.value())));
  }
  auto final_dir = fs::path(t.final_path).parent_path();
  if (!fs::is_directory(final_dir, ec)) {
    ec.clear();
    fs::create_directories(final_dir, ec);
    if (ec) return std::unexpected(log_error_with("fail to create extract directory", errno_error(ErrorKind::Write, ec.value())));
  }
  struct stat st {};
  if (::lstat(t.partial_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(log_error_with("fail to open .part metadata", errno_error(ErrorKind::Write, errno)));
  }
  // The partial file is ours: a link standing in its place is taken away,
  // never followed, and the download starts from nothing.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(t.partial_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(log_error_with("fail to remove .part", errno_error(ErrorKind::Write, errno)));
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(log_error_with("fail to open .part metadata", Error{ErrorKind::Write, "not a regular file"}));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Outcome<std::string> check_finished(const DownloadTarget& t, const std::string& streamed_md5,
                                    std::size_t inflate_piece) {
  std::error_code ec;
  if (!t.gzip) {
    if (streamed_md5 != t.md5) {
      drop_validator(t);
      fs::remove(t.partial_path, ec);
      return std::unexpected(digest_mismatch(t.md5, streamed_md5).error());
    }
    return t.partial_path;
  }
  // A gzip entry is inflated beside its final path; the compressed download
  // stays at the download path until then, unless that is the final path.
  bool own_path = t.download_path != t.final_path;
  std::string compressed = own_path ? t.download_path : t.partial_path;
  // The compressed download is inflated and then removed, whatever comes of
  // it: its validator goes first (a partial file without one is resumed
  // without If-Range, and none is left behind alone).
  drop_validator(t);
  if (own_path) {
    fs::rename(t.partial_path, t.download_path, ec);
    if (ec) return std::unexpected(log_error_with("rename fail", errno_error(ErrorKind::Write, ec.value())));
  }
  auto temp = inflate_temp_path(t.final_path);
  auto inflated = inflate_gzip_file(compressed, temp, t.final_size, inflate_piece);
  if (!inflated) {
    // Neither the compressed download nor a part of the inflated file stays.
    fs::remove(temp, ec);
    fs::remove(compressed, ec);
    return std::unexpected(log_error_with("decompress fail", inflated.error()));
  }
  fs::remove(compressed, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(errno_error(ErrorKind::Write, ec.value()));
  }
  if (*inflated != t.md5) {
    fs::remove(temp, ec);
    return std::unexpected(digest_mismatch(t.md5, *inflated).error());
  }
  return temp;
}

Outcome<void> place_checked(const DownloadTarget& t, const std::string& checked) {
  // The partial file's validator goes before the partial file does.
  if (checked == t.partial_path) drop_validator(t);
  // Its bytes are on disk before its name is: a file in place is never one
  // of zeros after a power cut (one that could not be flushed goes there).
  if (auto placed = place_durably(checked, t.final_path); !placed) {
    // A partial file that could not be moved stays to be resumed; an inflated one goes.
    std::error_code ec;
    if (checked != t.partial_path) fs::remove(checked, ec);
    return placed;
  }
  allow_running_a_program(t.final_path);
  return {};
}

Outcome<void> finish_file(const DownloadTarget& t, const std::string& streamed_md5, std::size_t inflate_piece) {
  auto checked = check_finished(t, streamed_md5, inflate_piece);
  if (!checked) return std::unexpected(checked.error());
  return place_checked(t, *checked);
}

Outcome<std::string> check_whole_partial(const DownloadTarget& t, std::size_t inflate_piece) {
  if (t.gzip) return check_finished(t, std::string(), inflate_piece);
  // An earlier run wrote these bytes: they are hashed as they are now (and
  // flushed, as every file is, before they are put in place).
  int fd = ::open(t.partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, errno)));
  Md5 md5;
  std::string buffer(1u << 20, '\0');
  int code = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno;
    if (n <= 0) break;
    md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (code != 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, code)));
  return check_finished(t, md5.hex(), inflate_piece);
}

void drop_oversized_partial(const DownloadTarget& t) {
  std::error_code ec;
  drop_validator(t);
  fs::remove(t.partial_path, ec);
  log_and_report(kTarget, std::string(kBodyTooLarge) + "，预期: " + std::to_string(t.download_limit) + " 字节");
}

std::optional<std::string> read_resume_validator(const DownloadTarget& t) {
  int fd = ::open(t.validator_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(512, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!usable_validator(text)) return std::nullopt;
  return text;
}

Outcome<void> create_empty_file(const DownloadTarget& t) {
  std::error_code ec;
  fs::create_directories(fs::path(t.final_path).parent_path(), ec);
  if (ec) return std::unexpected(log_error_with("fail to create extract directory", errno_error(ErrorKind::Write, ec.value())));
  auto temp = inflate_temp_path(t.final_path);
  int fd = create_fresh(temp);
  if (fd < 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, errno)));
  ::close(fd);
  if (auto placed = place_durably(temp, t.final_path); !placed) {
    fs::remove(temp, ec);
    return placed;
  }
  allow_running_a_program(t.final_path);
  return {};
}

Outcome<std::string> inflate_gzip_file(const std::string& from, const std::string& to, std::uint64_t max_size,
                                       std::size_t piece) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_error(ErrorKind::Write, errno));
  int out = create_fresh(to);
  if (out < 0) {
    int code = errno;
    ::close(in);
    return std::unexpected(errno_error(ErrorKind::Write, code));
  }
  GzipDecoder decoder;
  Md5 md5;
  std::optional<Error> failed;
  std::uint64_t written = 0;
  auto write_out = [&](std::string_view inflated) -> Outcome<void> {
    written += inflated.size();
    if (written > max_size) {
      failed = Error{ErrorKind::DigestMismatch, "the inflated file is larger than the list says"};
      return std::unexpected(*failed);
    }
    if (auto w = write_all(out, inflated); !w) {
      failed = w.error();
      return w;
    }
    md5.update(inflated);
    return {};
  };
  std::uint64_t written_back = 0;
  std::string input(std::max<std::size_t>(piece, 1), '\0');
  while (!failed && !decoder.done()) {
    ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno_error(ErrorKind::Write, errno);
    } else if (n == 0) {
      failed = Error{ErrorKind::DigestMismatch, "unexpected end of gzip stream"};
    } else if (auto fed = decoder.feed(std::string_view(input.data(), static_cast<std::size_t>(n)), write_out); !fed) {
      if (!failed) failed = Error{ErrorKind::DigestMismatch, fed.error().text};
    }
    if (!failed && written > written_back) {
      start_writeback(out, written_back, written - written_back);
      written_back = written;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = errno_error(ErrorKind::Write, errno);
  if (failed) return std::unexpected(*failed);
  return md5.hex();
}

}  // namespace launcher
