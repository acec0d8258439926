// A fake game file server on 127.0.0.1 (ephemeral port).
//
// It publishes one build of a game below its base address
// ("http://127.0.0.1:<port>/PC/Win64"): "version.txt" (the build's version
// text, as given), "list.z" (the gzip stream of the compact JSON file list
// {"files":[{file_name, origin_name, md5, file_size, origin_size, flag}, ...]}
// with the real digests and sizes) and every file under its `file_name`. A file
// marked gzip is served gzip-compressed under its name followed by ".gz" with
// flag 1; its md5 and origin_size are those of the plain content. Publishing
// another build switches every answer at once.
//
// Files answer range requests: "Range: bytes=N-" or "bytes=N-M" gives 206 with
// "Content-Range: bytes N-E/SIZE", a start at or past the end gives 416 with
// "Content-Range: bytes */SIZE", and no Range header gives 200. A mode ignores
// Range (200 with the whole file). Faults can be set per name ("version.txt",
// "list.z" or a file_name), each for a number of requests or for good; the list
// itself can be served broken in several ways. A throttle limits every answer
// to a number of bytes per second (each connection carries one answer at a
// time, so that is per connection). Every request is logged with its Range
// header, its time, its connection (the client's port) and how many requests
// were being answered at that moment.
//
// Every answer carries the validators of what it serves, as a web server
// gives them: an ETag of the bytes (strong by default) and a Last-Modified
// that moves on whenever a name's bytes change (a publish, set_file, ...). A
// range request with If-Range gets its range only while that validator is the
// current one (a weak ETag never is), else 200 with the whole file. A mode
// compresses every answer with "Content-Encoding: gzip" whatever the request
// asks (as a server with compression forced on for everything does): ranges
// then count the compressed bytes, and the ETag is the compressed form's.
#pragma once

#include "codec.hpp"
#include "local_server.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// One file of a build.
struct GameFile {
  std::string origin_name;   // the name below the game folder ("data/maps/a.bin")
  std::string content;       // the file's bytes
  bool gzip = false;         // served as origin_name + ".gz", gzip-compressed, flag 1
  // What the list says instead of the truth (a wrong or upper-case digest, a
  // size that does not match, 0 for a list without the download's size).
  std::optional<std::string> listed_md5;
  std::optional<std::uint64_t> listed_file_size;
  std::optional<std::uint64_t> listed_origin_size;
};

// One published version of the game.
struct GameBuild {
  std::string version = "1.0.0";   // the text of version.txt, served as is
  std::vector<GameFile> files;

  // Every regular file below `folder` (nested paths with "/"), in name order;
  // files for which `gzip` answers true are served gzip-compressed.
  static GameBuild from_folder(const std::filesystem::path& folder, std::string version,
                               const std::function<bool(const std::string& name)>& gzip = nullptr);
  // Where the list names the version file.
  enum class Place { First, Middle, Last };
  // Adds a plain file "version.txt" holding `version` (or replaces the one
  // there), as a real build lists it, so that an installed game has it; the
  // list names it first, in the middle or last.
  GameBuild& include_version_file(Place where = Place::Last);
};

// One entry of the published list, as the server wrote it.
struct ListEntry {
  std::string file_name;
  std::string origin_name;
  std::string md5;
  std::uint64_t file_size = 0;
  std::uint64_t origin_size = 0;
  std::int32_t flag = 0;
};

// A fault of the answers for one name.
struct FileFault {
  enum class Kind {
    Status,           // answers `status` with a short HTML page
    Html,             // answers 200 with an HTML page in place of the content
    Hang,             // answers nothing (no status line) until the server stops
    Stall,            // sends the head and `after_bytes` body bytes, then nothing until the server stops
    CloseAfter,       // sends the head and `after_bytes` body bytes, then closes the connection
    WrongBytes,       // the right length and status, every byte changed
    NoRangeHtml503,   // a request without Range gets 503 with an HTML page; with Range it is served
    WrongRangeStart,  // a range request gets 206 for the range from `offset` instead of the one asked
    IgnoreRange,      // Range is ignored: 200 with the whole content
    Trickle,          // the content at `rate` bytes per second
    CloseWhenIdle,    // the content at `rate` bytes per second; the connection is closed once the client has
                      // left what arrived unread for `idle` (a client that paused the transfer)
  };
  Kind kind = Kind::Status;
  int status = 404;
  std::uint64_t after_bytes = 0;
  std::uint64_t offset = 0;
  int times = -1;   // how many of the next requests for the name get it; -1: all
  std::uint64_t rate = 0;   // Trickle, CloseWhenIdle: bytes per second
  std::chrono::milliseconds idle{0};   // CloseWhenIdle

  static FileFault status_code(int status, int times = -1) { return {Kind::Status, status, 0, 0, times}; }
  static FileFault html(int times = -1) { return {Kind::Html, 200, 0, 0, times}; }
  static FileFault hang(int times = -1) { return {Kind::Hang, 0, 0, 0, times}; }
  static FileFault stall(std::uint64_t after_bytes = 0, int times = -1) {
    return {Kind::Stall, 200, after_bytes, 0, times};
  }
  static FileFault close_after(std::uint64_t after_bytes, int times = -1) {
    return {Kind::CloseAfter, 200, after_bytes, 0, times};
  }
  static FileFault wrong_bytes(int times = -1) { return {Kind::WrongBytes, 200, 0, 0, times}; }
  static FileFault wrong_bytes_once() { return wrong_bytes(1); }
  static FileFault no_range_html_503(int times = -1) { return {Kind::NoRangeHtml503, 503, 0, 0, times}; }
  static FileFault wrong_range_start(std::uint64_t offset = 0, int times = -1) {
    return {Kind::WrongRangeStart, 206, 0, offset, times};
  }
  static FileFault ignore_range(int times = -1) { return {Kind::IgnoreRange, 200, 0, 0, times}; }
  static FileFault trickle(std::uint64_t bytes_per_second, int times = -1) {
    return {Kind::Trickle, 200, 0, 0, times, bytes_per_second};
  }
  static FileFault close_when_idle(std::uint64_t bytes_per_second, std::chrono::milliseconds idle, int times = -1) {
    return {Kind::CloseWhenIdle, 200, 0, 0, times, bytes_per_second, idle};
  }
};

// How "list.z" is served.
enum class ListFault {
  None,
  NotGzip,        // the plain JSON text, not compressed
  BadCrc,         // a gzip stream whose trailer's CRC does not match
  Truncated,      // a gzip stream cut off in the middle (no trailer)
  NotUtf8,        // the JSON text holds bytes that are not UTF-8
  MissingKey,     // the first entry lacks "flag" (an empty list gets an entry without it)
  DuplicateKey,   // the first entry names "md5" twice (an empty list gets such an entry)
  TrailingData,   // the JSON object is followed by more text
  HostileNames,   // entries whose names leave the game folder are added (see hostile_names())
};

// The validators the answers carry.
enum class Validators {
  Strong,          // ETag "<digest>" and Last-Modified
  Weak,            // ETag W/"<digest>" and Last-Modified
  LastModified,    // Last-Modified only
  None,            // neither
};

// A logged request.
struct FileRequest {
  std::string path;                    // the request path as received (decoded)
  std::string name;                    // the part below the base address ("data/a.bin"), else the path
  std::optional<std::string> range;    // the Range header as sent
  std::chrono::milliseconds at{0};     // since the server was made
  int connection = 0;                  // the client's port: equal for requests on one connection
  std::size_t in_flight = 0;           // requests being answered when it arrived, itself included
  int status = 0;                      // the status answered (0: none, a hang)
  std::uint64_t bytes_sent = 0;        // body bytes written, known once `finished`
  bool finished = false;
  httplib::Headers headers;            // every header of the request

  // The request's header of that name, if it has one.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeGameFileServer {
 public:
  // Serves below `base_path`; nothing is published yet (every name answers 404).
  explicit FakeGameFileServer(std::string base_path = "/PC/Win64");
  ~FakeGameFileServer();
  FakeGameFileServer(const FakeGameFileServer&) = delete;
  FakeGameFileServer& operator=(const FakeGameFileServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the base path (no "/" at the end).
  std::string base_url() const;
  // base_url() + "/" + name.
  std::string url(const std::string& name) const;
  int port() const { return server_.port(); }

  // Publishes the build: version.txt, list.z and the files change at once.
  // Faults and the list fault stay as they were.
  void publish(const GameBuild& build);
  // The entries of the published list (without the hostile ones), in order.
  std::vector<ListEntry> entries() const;
  // The list's compact JSON text for these entries, as the server writes it.
  static std::string list_json(const std::vector<ListEntry>& entries);
  // The names that ListFault::HostileNames adds to the list.
  static std::vector<std::string> hostile_names();

  // Replaces what "version.txt" answers, until the next publish.
  void set_version_text(std::string text);
  // Serves this JSON text (gzip-compressed, then subject to the list fault) as
  // the list, until the next publish.
  void set_list_json(std::string json);
  // Serves exactly these bytes as "list.z", until the next publish.
  void set_list_bytes(std::string bytes);
  // Serves these bytes under a name (a file that the list may or may not name).
  void set_file(const std::string& name, std::string bytes);
  void set_list_fault(ListFault fault);

  void set_fault(const std::string& name, FileFault fault);
  void clear_fault(const std::string& name);
  void clear_faults();
  // Ignores Range on every file (200 with the whole content).
  void set_ignore_range(bool ignore);
  // Bytes per second for every answer's body; 0: as fast as possible.
  void set_throttle(std::uint64_t bytes_per_second);
  void set_validators(Validators validators);
  // Compresses every answer (gzip, "Content-Encoding: gzip") whatever the
  // request's Accept-Encoding says, ranged ones too.
  void set_compress_all(bool compress);
  // The validators a name is served with now (the uncompressed form's).
  std::optional<std::string> etag(const std::string& name) const;
  std::optional<std::string> last_modified(const std::string& name) const;

  std::vector<FileRequest> requests() const;
  // The requests for one name (below the base address).
  std::vector<FileRequest> requests_for(const std::string& name) const;
  std::size_t request_count(const std::string& name) const;
  // The most requests answered at the same time since the last clear.
  std::size_t max_in_flight() const;
  std::size_t in_flight() const;
  // The bytes of file bodies (list.z and version.txt included) written so far,
  // over every answer, those still going on too; clear_log keeps it.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  void clear_log();
  // Waits until `name` was asked for at least `n` times.
  bool wait_for_requests(const std::string& name, std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Content;
  // The validators of one name's bytes: kept while the bytes stay the same.
  struct Stamp {
    std::string digest;
    std::string last_modified;
  };
  void setup();
  void rebuild_list_locked();
  void stamp_locked();
  void serve(const httplib::Request& req, httplib::Response& res);

  std::string base_path_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> files_;   // name below the base -> bytes
  std::vector<ListEntry> entries_;
  std::string list_json_;                      // the list's JSON before the list fault
  std::optional<std::string> list_bytes_;      // set_list_bytes
  std::string list_z_;                         // what list.z answers
  ListFault list_fault_ = ListFault::None;
  std::map<std::string, FileFault> faults_;
  bool ignore_range_ = false;
  std::uint64_t throttle_ = 0;
  Validators validators_ = Validators::Strong;
  bool compress_all_ = false;
  std::map<std::string, Stamp> stamps_;
  std::uint64_t changes_ = 0;   // how many times a name's bytes changed: its Last-Modified
  std::vector<FileRequest> log_;
  std::size_t log_cleared_ = 0;   // requests logged before the last clear (an answer still going on finds none)
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
