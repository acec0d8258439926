/*
 * Serves a game build over HTTP from memory, with a compressed file list and faults on request,
 * and logs what was asked for. publish() turns a GameBuild into served bytes and list entries,
 * rebuild_list_locked() writes "list.z" from them with the chosen list fault, and stamp_locked()
 * then gives the changed files new validators. A request ends up in serve(), which logs it and
 * copies the settings it needs under mutex_, then answers without the lock and reports the end
 * through finish(). The setters and log readers take the same mutex_, so they can be used while
 * requests run; the methods ending in _locked expect it to be held already. A changed setting
 * counts for requests that arrive later, not for answers under way.
 */
#include "game_file_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fakes {

// Reads each regular file below the folder whole into memory and names it by its path relative to
// the folder, with forward slashes. An empty gzip function means that no file is compressed.
GameBuild GameBuild::from_folder(const std::filesystem::path& folder, std::string version,
                                 const std::function<bool(const std::string&)>& gzip) {
  GameBuild build;
  build.version = std::move(version);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    GameFile f;
    f.origin_name = std::filesystem::relative(e.path(), folder).generic_string();
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    f.content = s.str();
    f.gzip = gzip && gzip(f.origin_name);
    build.files.push_back(std::move(f));
  }
  // A directory iterator gives no fixed order, so the sort by name makes the list the same on
  // every run.
  std::sort(build.files.begin(), build.files.end(),
            [](const GameFile& a, const GameFile& b) { return a.origin_name < b.origin_name; });
  return build;
}

// Puts the version text into the build as a listed file. Older "version.txt" entries go first, so
// there is one at most, and the place is worked out on what remains: with 5 other files, Middle
// inserts at index 2. The text is copied now, so a later change of version does not reach this
// entry.
GameBuild& GameBuild::include_version_file(Place where) {
  std::erase_if(files, [](const GameFile& f) { return f.origin_name == "version.txt"; });
  auto at = where == Place::First ? files.begin() : where == Place::Middle ? files.begin() + files.size() / 2 : files.end();
  files.insert(at, GameFile{"version.txt", version});
  return *this;
}

namespace {

// The ordered JSON type keeps the keys in the order written here, which makes the list text
// predictable.
nlohmann::ordered_json entry_json(const ListEntry& e) {
  return {{"file_name", e.file_name}, {"origin_name", e.origin_name}, {"md5", e.md5},
          {"file_size", e.file_size}, {"origin_size", e.origin_size}, {"flag", e.flag}};
}

std::string html_page(int status) {
  return "<!DOCTYPE html><html><head><title>" + std::to_string(status) +
         "</title></head><body><h1>Error " + std::to_string(status) + "</h1></body></html>";
}

// The first range of "bytes=N-" or "bytes=N-M".
struct AskedRange {
  std::uint64_t start = 0;
  // The last byte asked for, itself included, as in the header; unset for "bytes=N-".
  std::optional<std::uint64_t> end;
};

// Gives nothing for a header it cannot use, and serve() then sends the whole file.
// "bytes=0-4,10-12" yields 0 to 4; the suffix form "bytes=-5" has its dash at position 0 and is
// refused.
std::optional<AskedRange> parse_range(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  auto bounds = header.substr(6);
  auto comma = bounds.find(',');
  if (comma != std::string::npos) bounds.resize(comma);
  auto dash = bounds.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  AskedRange r;
  // stoull throws both on text without a leading number and on a number too large for its type;
  // either way there is no range.
  try {
    r.start = std::stoull(bounds.substr(0, dash));
    if (dash + 1 < bounds.size()) r.end = std::stoull(bounds.substr(dash + 1));
  } catch (...) {
    return std::nullopt;
  }
  return r;
}

// An HTTP date some minutes after a fixed moment.
std::string http_date(std::uint64_t minutes) {
  // Each step is a full minute because HTTP dates only count whole seconds; two changes within one
  // second still get different dates.
  std::time_t t = static_cast<std::time_t>(1700000000 + minutes * 60);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

}  // namespace

std::optional<std::string> FileRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Compares each served file with the digest of its last stamp and renews the stamp only on a
// difference, so republishing equal bytes keeps ETag and date. changes_ goes up once for each
// changed file, so no two changes share a date. Needs mutex_ held, and must run after files_ has
// got its final bytes.
void FakeGameFileServer::stamp_locked() {
  for (const auto& [name, bytes] : files_) {
    auto digest = md5_hex_of(bytes);
    auto& stamp = stamps_[name];
    if (stamp.digest == digest) continue;
    stamp.digest = std::move(digest);
    stamp.last_modified = http_date(++changes_);
  }
}

std::string FakeGameFileServer::list_json(const std::vector<ListEntry>& entries) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& e : entries) files.push_back(entry_json(e));
  nlohmann::ordered_json list = {{"files", files}};
  return list.dump();
}

// Names a client must not turn into paths as they are: steps to the parent folder, absolute and
// drive paths, backslashes, an empty name, dots and control characters. The last one needs its
// explicit length of 9, since a plain C string would end at the zero byte after "zero".
std::vector<std::string> FakeGameFileServer::hostile_names() {
  return {"../escape.txt",     "a/../../escape.txt", "/abs/escape.txt", "C:/escape.txt", "c:escape.txt",
          "..\\escape.txt",    "a\\..\\..\\escape.txt", "",             ".",             "a/./b.txt",
          std::string("nul\x01.txt"), std::string("zero\0.txt", 9)};
}

// The moment stored in started_ is the zero point for the times in the request log. The route is
// registered before the server starts, so the first request already finds its handler.
FakeGameFileServer::FakeGameFileServer(std::string base_path)
    : base_path_(std::move(base_path)), started_(std::chrono::steady_clock::now()) {
  // The HTTP library closes a kept connection after this many requests, so the high count leaves
  // long runs on one connection undisturbed.
  server_.server().set_keep_alive_max_count(100000);
  server_.server().set_keep_alive_timeout(5);
  setup();
  server_.start();
}

// The handlers use the log, the settings and the mutex of this object, so the server is stopped
// before those members are destroyed.
FakeGameFileServer::~FakeGameFileServer() { server_.stop(); }

std::string FakeGameFileServer::base_url() const { return server_.url(base_path_); }
std::string FakeGameFileServer::url(const std::string& name) const { return base_url() + "/" + name; }

// Hashes and compresses before taking the lock, then swaps everything in at once, so a request
// sees either the old build or the new one. Raw list bytes set earlier are dropped, while the list
// fault stays and is applied to the new list.
void FakeGameFileServer::publish(const GameBuild& build) {
  std::map<std::string, std::string> files;
  std::vector<ListEntry> entries;
  for (const auto& f : build.files) {
    ListEntry e;
    e.origin_name = f.origin_name;
    // The listed_ values change only what the list claims; the bytes served stay the real ones.
    // This is how a list with a wrong digest or size is made.
    e.md5 = f.listed_md5.value_or(md5_hex_of(f.content));
    e.origin_size = f.listed_origin_size.value_or(f.content.size());
    std::string served = f.gzip ? gzip_bytes(f.content) : f.content;
    // A compressed file is served under its own name: "a.txt" is listed with file_name "a.txt.gz"
    // and origin_name "a.txt". Faults and log lookups go by the served name.
    e.file_name = f.gzip ? f.origin_name + ".gz" : f.origin_name;
    e.flag = f.gzip ? 1 : 0;
    e.file_size = f.listed_file_size.value_or(served.size());
    files[e.file_name] = std::move(served);
    entries.push_back(std::move(e));
  }
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
  // Set after the build's files, so the version text is served even when the build does not list
  // it.
  files_["version.txt"] = build.version;
  entries_ = std::move(entries);
  list_json_ = list_json(entries_);
  list_bytes_.reset();
  rebuild_list_locked();
  stamp_locked();
}

std::vector<ListEntry> FakeGameFileServer::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Changes the served text only; a list that holds "version.txt" keeps the digest and sizes it had.
void FakeGameFileServer::set_version_text(std::string text) {
  std::lock_guard lock(mutex_);
  files_["version.txt"] = std::move(text);
  stamp_locked();
}

// Replaces the list text but not entries_, so entries() still tells what was published. The
// HostileNames fault builds its list from entries_ and so does not use this text.
void FakeGameFileServer::set_list_json(std::string json) {
  std::lock_guard lock(mutex_);
  list_json_ = std::move(json);
  list_bytes_.reset();
  rebuild_list_locked();
  stamp_locked();
}

// These bytes are served as "list.z" untouched, with no compression and no list fault, until
// publish() or set_list_json() drops them.
void FakeGameFileServer::set_list_bytes(std::string bytes) {
  std::lock_guard lock(mutex_);
  list_bytes_ = std::move(bytes);
  rebuild_list_locked();
  stamp_locked();
}

// Leaves the list as it is, so new bytes can disagree with their entry. Bytes set for "list.z"
// last until the next rebuild of the list.
void FakeGameFileServer::set_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(bytes);
  stamp_locked();
}

void FakeGameFileServer::set_list_fault(ListFault fault) {
  std::lock_guard lock(mutex_);
  list_fault_ = fault;
  rebuild_list_locked();
  stamp_locked();
}

// Builds "list.z" anew from the kept list text each time, so faults do not pile up and
// ListFault::None brings the intact list back. Needs mutex_ held, and stamp_locked() has to follow
// so that the new bytes get their validators.
void FakeGameFileServer::rebuild_list_locked() {
  if (list_bytes_) {
    list_z_ = *list_bytes_;
    files_["list.z"] = list_z_;
    return;
  }
  std::string json = list_json_;
  // Parsing without exceptions gives a discarded value for text that is not JSON, so a
  // deliberately broken list can still be set.
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  bool has_entry = !parsed.is_discarded() && parsed.is_object() && parsed.contains("files") &&
                   parsed["files"].is_array() && !parsed["files"].empty();
  // The first entry (or a new one for an empty list) and the text of the others,
  // so that a key can be taken away or written twice by hand.
  nlohmann::ordered_json first = entry_json({"added.bin", "added.bin", md5_hex_of("added"), 5, 5, 0});
  std::string tail;
  if (has_entry) {
    first = parsed["files"][0];
    // Each further entry brings its own leading comma: three entries leave ",{second},{third}"
    // here, which fits straight behind the first one.
    for (std::size_t i = 1; i < parsed["files"].size(); ++i) tail += "," + parsed["files"][i].dump();
  }
  switch (list_fault_) {
    case ListFault::None:
    case ListFault::NotGzip:
    case ListFault::BadCrc:
    case ListFault::Truncated:
      break;
    case ListFault::NotUtf8:
      // The bytes ff and fe never occur in UTF-8. They are put into the finished text because the
      // JSON writer throws on such strings; substr(1) drops the opening brace that the new start
      // already has.
      json = std::string("{\"note\":\"\xff\xfe\",") + json.substr(1);
      break;
    case ListFault::MissingKey:
      first.erase("flag");
      json = "{\"files\":[" + first.dump() + tail + "]}";
      break;
    case ListFault::DuplicateKey: {
      auto open = first.dump();
      open.pop_back();   // the closing brace
      // A JSON object in memory holds a key once, so the second md5 is added as text. Its value is
      // the digest of other content, so it shows whether a reader took the first or the last.
      json = "{\"files\":[" + open + ",\"md5\":\"" + md5_hex_of("other") + "\"}" + tail + "]}";
      break;
    }
    case ListFault::TrailingData:
      json += " {\"files\":[]}";
      break;
    case ListFault::HostileNames: {
      // Works on a copy, so entries() does not show the hostile names. Their content is served as
      // well, with correct digest and sizes, so that only the name speaks against them.
      auto all = entries_;
      for (const auto& name : hostile_names()) {
        std::string content = "hostile\n";
        all.push_back({name, name, md5_hex_of(content), content.size(), content.size(), 0});
        files_[name] = content;
      }
      // Names with control characters are written by the JSON writer as escapes.
      json = list_json(all);
      break;
    }
  }
  if (list_fault_ == ListFault::NotGzip) {
    list_z_ = json;
  } else {
    list_z_ = gzip_bytes(json);
    if (list_fault_ == ListFault::BadCrc && list_z_.size() >= 8) {
      // A gzip stream ends with four bytes of CRC and four of length, so this is the first CRC
      // byte. The XOR with a non-zero value always changes it, while the compressed data stays
      // intact.
      list_z_[list_z_.size() - 8] = static_cast<char>(list_z_[list_z_.size() - 8] ^ 0x5a);
    } else if (list_fault_ == ListFault::Truncated) {
      list_z_.resize(list_z_.size() / 2);
    }
  }
  files_["list.z"] = list_z_;
}

// The name is the one under which the file is served, such as "a.txt.gz" for a compressed one. A
// new fault replaces the older one for that name.
void FakeGameFileServer::set_fault(const std::string& name, FileFault fault) {
  std::lock_guard lock(mutex_);
  faults_[name] = fault;
}

void FakeGameFileServer::clear_fault(const std::string& name) {
  std::lock_guard lock(mutex_);
  faults_.erase(name);
}

void FakeGameFileServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void FakeGameFileServer::set_ignore_range(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_range_ = ignore;
}

// Zero means no limit.
void FakeGameFileServer::set_throttle(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  throttle_ = bytes_per_second;
}

void FakeGameFileServer::set_validators(Validators validators) {
  std::lock_guard lock(mutex_);
  validators_ = validators;
}

void FakeGameFileServer::set_compress_all(bool compress) {
  std::lock_guard lock(mutex_);
  compress_all_ = compress;
}

// Tells the tag by the digest of the stored bytes, or nothing when the validators in use have no
// ETag.
std::optional<std::string> FakeGameFileServer::etag(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = stamps_.find(name);
  if (it == stamps_.end() || validators_ == Validators::None || validators_ == Validators::LastModified) {
    return std::nullopt;
  }
  return (validators_ == Validators::Weak ? "W/\"" : "\"") + it->second.digest + "\"";
}

std::optional<std::string> FakeGameFileServer::last_modified(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = stamps_.find(name);
  if (it == stamps_.end() || validators_ == Validators::None) return std::nullopt;
  return it->second.last_modified;
}

// Returns a copy. An answer still under way has its entry already, but finish() fills in status,
// bytes_sent and finished only at its end.
std::vector<FileRequest> FakeGameFileServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FileRequest> FakeGameFileServer::requests_for(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<FileRequest> out;
  for (const auto& r : log_) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

std::size_t FakeGameFileServer::request_count(const std::string& name) const { return requests_for(name).size(); }

std::size_t FakeGameFileServer::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

std::size_t FakeGameFileServer::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// Answers under way still count, so the maximum restarts from their number and not from zero.
// log_cleared_ keeps the count of removed entries, by which finish() tells whether its entry is
// still there.
void FakeGameFileServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_cleared_ += log_.size();
  log_.clear();
  max_in_flight_ = in_flight_;
}

// Counts requests on arrival, finished or not, and only those logged since the last clear_log().
// Returns false when the limit passes first.
bool FakeGameFileServer::wait_for_requests(const std::string& name, std::size_t n,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(),
                                                  [&](const FileRequest& r) { return r.name == name; })) >= n;
  });
}

void FakeGameFileServer::setup() {
  server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
}

// Handles each request from log entry to answer. Every way out has to call finish() exactly once,
// else in_flight_ stays too high and the log entry is never marked finished.
void FakeGameFileServer::serve(const httplib::Request& req, httplib::Response& res) {
  // The ranges are answered here, not by the HTTP library (which would apply
  // them to whatever the answer is).
  const_cast<httplib::Request&>(req).ranges.clear();

  std::optional<std::string> range_header;
  if (req.has_header("Range")) range_header = req.get_header_value("Range");
  std::string name = req.path;
  // With the base path "/game", "/game/a.txt" becomes "a.txt". A path outside it keeps its full
  // form with the leading slash.
  if (req.path.rfind(base_path_ + "/", 0) == 0) name = req.path.substr(base_path_.size() + 1);

  std::size_t index;
  std::optional<std::string> body;
  std::optional<FileFault> fault;
  bool ignore_range;
  std::uint64_t throttle;
  bool compress;
  Validators validators;
  std::optional<Stamp> stamp;
  {
    // Logging and copying happen under one lock, so the answer rests on one consistent state. The
    // lock has to be released before finish() runs, which takes it again.
    std::lock_guard lock(mutex_);
    FileRequest r;
    r.path = req.path;
    r.name = name;
    r.range = range_header;
    r.headers = req.headers;
    r.at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    r.connection = req.remote_port;
    r.in_flight = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // Counts from the first request ever, not from the last clear: with 3 entries cleared and 2 in
    // the log this is 5, and finish() finds the entry at 5 - 3 = 2. If the log is cleared
    // meanwhile, log_cleared_ becomes 6 and the entry is skipped.
    index = log_cleared_ + log_.size();
    log_.push_back(std::move(r));
    if (auto it = files_.find(name); it != files_.end()) body = it->second;
    if (auto it = faults_.find(name); it != faults_.end()) {
      fault = it->second;
      // The fault is used up by the request that brings its count to 0: with times 2 it meets two
      // requests. A count that starts at 0 is never lowered, so that fault stays until cleared.
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
    ignore_range = ignore_range_;
    throttle = throttle_;
    compress = compress_all_;
    validators = validators_;
    if (auto it = stamps_.find(name); it != stamps_.end()) stamp = it->second;
  }
  changed_.notify_all();

  auto finish = [this, index](int status, std::uint64_t sent) {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      // A clear of the log while the answer went on took its entry.
      if (index >= log_cleared_) {
        auto& entry = log_[index - log_cleared_];
        entry.status = status;
        entry.bytes_sent = sent;
        entry.finished = true;
      }
    }
    changed_.notify_all();
  };
  auto answer_page = [&](int status) {
    res.status = status;
    auto page = html_page(status);
    res.set_content(page, "text/html; charset=utf-8");
    finish(status, page.size());
  };

  using Kind = FileFault::Kind;
  if (fault && fault->kind == Kind::Hang) {
    // Holds the request without an answer until the server stops or the time is up. The log then
    // shows status 0.
    server_.wait_for_stop(std::chrono::minutes(10));
    res.status = 503;
    finish(0, 0);
    return;
  }
  // Stands before the 404 check, so a status fault also works for a name that has no file.
  // NoRangeHtml503 spares requests with a Range header, which go on to the normal answer.
  if (fault && fault->kind == Kind::Status) return answer_page(fault->status);
  if (fault && fault->kind == Kind::NoRangeHtml503 && !range_header) return answer_page(503);
  if (!body) return answer_page(404);
  if (fault && fault->kind == Kind::Html) {
    res.status = 200;
    auto page = html_page(200);
    res.set_content(page, "text/html; charset=utf-8");
    finish(200, page.size());
    return;
  }

  // The bytes served are the compressed form in the compressing mode, and
  // the validators that form's.
  if (compress) {
    body = gzip_bytes(*body);
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
  }
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  if (stamp && validators != Validators::None) {
    last_modified = stamp->last_modified;
    if (validators != Validators::LastModified) {
      // The suffix keeps the tags of the plain and the compressed form apart, so a range of one is
      // not joined to the other.
      etag = std::string(validators == Validators::Weak ? "W/" : "") + "\"" + stamp->digest + (compress ? "-gzip" : "") +
             "\"";
    }
  }
  if (etag) res.set_header("ETag", *etag);
  if (last_modified) res.set_header("Last-Modified", *last_modified);
  // If-Range: the range only while the file is the one named, by a strong
  // ETag or by its date; else the whole file.
  bool same_file = true;
  if (req.has_header("If-Range")) {
    auto named = req.get_header_value("If-Range");
    bool strong = etag && !etag->starts_with("W/");
    // A quoted or W/ value is compared as a tag, anything else as a date. A weak tag never
    // matches, so the whole file is sent then; the checks in front keep an unset value from being
    // read.
    same_file = named.starts_with("\"") || named.starts_with("W/") ? strong && named == *etag
                                                                    : last_modified && named == *last_modified;
  }

  const std::uint64_t size = body->size();
  std::uint64_t start = 0;
  std::uint64_t end = size;   // one past the last byte sent
  int status = 200;
  bool honour_range = !ignore_range && !(fault && fault->kind == Kind::IgnoreRange) && same_file;
  if (range_header && honour_range) {
    auto asked = parse_range(*range_header);
    if (asked) {
      // The shifted start also goes into Content-Range, so the header tells the truth about the
      // bytes sent and a client can notice that they are not the ones it asked for.
      if (fault && fault->kind == Kind::WrongRangeStart) asked->start = std::min(fault->offset, size);
      // An empty file has no valid start, so any usable range on it ends here too.
      if (asked->start >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        finish(416, 0);
        return;
      }
      start = asked->start;
      // Turns the inclusive end into one past it. For 10 bytes, "bytes=2-5" gives end 6 and four
      // bytes; "bytes=2-20" leaves end at 10 and the header says "bytes 2-9/10".
      if (asked->end && *asked->end + 1 < size) end = *asked->end + 1;
      status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
    }
  }

  std::string slice = body->substr(start, end - start);
  if (fault && fault->kind == Kind::WrongBytes) {
    // XOR with a non-zero value changes every byte but not the length, so only a look at the
    // content shows the damage.
    for (auto& c : slice) c = static_cast<char>(c ^ 0xa5);
  }
  res.status = status;
  res.set_header("Accept-Ranges", "bytes");
  // Nothing to send, so the answer ends here; the pacing, stall and close faults below have no
  // effect on an empty body.
  if (slice.empty()) {
    res.set_content("", "application/octet-stream");
    finish(status, 0);
    return;
  }

  if (fault && (fault->kind == Kind::Trickle || fault->kind == Kind::CloseWhenIdle)) {
    // The rate of the fault overrides the general throttle. It is at least 1, because 0 would mean
    // no limit.
    throttle = std::max<std::uint64_t>(1, fault->rate);
  }
  // CloseWhenIdle: how long the client may leave what it got unread.
  std::optional<std::chrono::milliseconds> idle;
  if (fault && fault->kind == Kind::CloseWhenIdle) idle = fault->idle;
  const int server_port = req.local_port, client_port = req.remote_port;
  // Taken before the slice is moved away below. A smaller cut leaves the announced length as it
  // is, so the client sees a body that ends too early.
  std::uint64_t cut = slice.size();   // bytes sent before a stall or a close
  bool stall = false, close = false;
  if (fault && fault->kind == Kind::Stall) {
    stall = true;
    cut = std::min<std::uint64_t>(fault->after_bytes, slice.size());
  } else if (fault && fault->kind == Kind::CloseAfter) {
    close = true;
    cut = std::min<std::uint64_t>(fault->after_bytes, slice.size());
  }
  // The body is sent after serve() has returned, so the data and the counter are shared by the
  // callbacks instead of living on this stack.
  auto data = std::make_shared<std::string>(std::move(slice));
  auto sent = std::make_shared<std::uint64_t>(0);
  res.set_content_provider(
      data->size(), "application/octet-stream",
      [this, data, sent, cut, stall, close, throttle, idle, server_port, client_port](
          std::size_t offset, std::size_t, httplib::DataSink& sink) {
        std::optional<std::chrono::steady_clock::time_point> unread_since;
        // One call sends everything up to the cut and paces itself. Returning false makes the HTTP
        // library give up the answer and close the connection.
        while (offset < cut) {
          if (idle) {
            // Looked at before each piece, a pace after the last one: a
            // client that reads has taken it by then.
            auto unread = LocalServer::unread_by_client(server_port, client_port);
            auto now = std::chrono::steady_clock::now();
            if (!unread || *unread == 0) {
              // Only an unbroken time with unread bytes counts; once the client has caught up, or
              // no figure is available, the wait starts afresh.
              unread_since.reset();
            } else if (!unread_since) {
              unread_since = now;
            } else if (now - *unread_since >= *idle) {
              return false;
            }
          }
          std::size_t piece = static_cast<std::size_t>(cut - offset);
          // Sends about a fiftieth of a second's worth at a time: 100000 bytes per second gives
          // pieces of 2000 bytes with a pause of 20 ms. Below 50 bytes per second the piece is one
          // byte and the pause grows instead.
          if (throttle > 0) piece = std::min<std::size_t>(piece, std::max<std::uint64_t>(1, throttle / 50));
          piece = std::min<std::size_t>(piece, 64 * 1024);
          if (!sink.write(data->data() + offset, piece)) return false;
          offset += piece;
          *sent += piece;
          body_bytes_sent_ += piece;
          if (throttle > 0) {
            auto pause = std::chrono::microseconds(piece * 1000000 / throttle);
            // The pause also watches for the server's stop, so a slow answer does not hold it up.
            if (server_.wait_for_stop(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) return false;
          }
        }
        if (stall) {
          // Keeps the connection open and silent after the cut, unlike the close below, which ends
          // it at once.
          server_.wait_for_stop(std::chrono::minutes(10));
          return false;
        }
        if (close) return false;
        return true;
      },
      [finish, status, sent](bool) { finish(status, *sent); });
}

}  // namespace fakes
