/*
 * Answers each GET either from a map of kept copies or by fetching it from the origin with a
 * client made for that request. The lookup and the log entry happen together under the mutex, the
 * fetch runs without it, and both ways end in the same code that fills in the response. The
 * accessors take the same mutex, since handlers can run on other threads.
 */
#include "caching_proxy.hpp"

#include <algorithm>
#include <cctype>

namespace fakes {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the request asks the cache to go to the origin first.
bool wants_revalidation(const httplib::Request& req) {
  auto cache_control = lower(req.get_header_value("Cache-Control"));
  return cache_control.find("no-cache") != std::string::npos ||
         cache_control.find("max-age=0") != std::string::npos ||
         lower(req.get_header_value("Pragma")).find("no-cache") != std::string::npos;
}

// The headers that belong to one connection, not to the answer.
bool hop_by_hop(const std::string& name) {
  // content-length is listed because httplib writes the length itself; a forwarded one would be a
  // second header. The body is already whole here, so transfer-encoding no longer describes it.
  static const char* const kNames[] = {"connection", "proxy-connection", "keep-alive", "transfer-encoding",
                                       "te", "trailer", "upgrade", "content-length"};
  auto n = lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* k) { return n == k; });
}

// "http://host:port/path?query" as host, port and the path with its query.
struct Address {
  std::string host;
  int port = 80;
  std::string path;
};

std::optional<Address> read_address(const std::string& target) {
  const std::string scheme = "http://";
  if (target.rfind(scheme, 0) != 0) return std::nullopt;
  auto rest = target.substr(scheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  Address a;
  a.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  a.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    // std::stoi throws for an empty or non-numeric port and for one beyond int.
    try {
      a.port = std::stoi(authority.substr(colon + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

FakeCachingProxy::FakeCachingProxy() {
  server_.server().Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  server_.start();
}

FakeCachingProxy::~FakeCachingProxy() { server_.stop(); }

std::vector<FakeCachingProxy::Served> FakeCachingProxy::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeCachingProxy::hits() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [](const Served& s) { return s.from_cache; }));
}

void FakeCachingProxy::forget() {
  std::lock_guard lock(mutex_);
  copies_.clear();
}

void FakeCachingProxy::serve(const httplib::Request& req, httplib::Response& res) {
  // The ranges are the origin's to answer.
  const_cast<httplib::Request&>(req).ranges.clear();
  Served served;
  served.address = req.target;
  if (req.has_header("Cache-Control")) served.cache_control = req.get_header_value("Cache-Control");
  if (req.has_header("Pragma")) served.pragma = req.get_header_value("Pragma");
  // A partial answer must not be kept or served as the whole file, so ranged requests bypass the
  // copies both ways.
  const bool cacheable = !req.has_header("Range") && !req.has_header("If-Range");
  const bool revalidate = wants_revalidation(req);

  std::optional<Copy> copy;
  {
    std::lock_guard lock(mutex_);
    // Taken out by value, so forget() or a newer fetch can change the map while this answer is
    // written. A revalidating request skips only this lookup; its 200 still replaces the copy
    // below.
    if (auto it = copies_.find(req.target); cacheable && !revalidate && it != copies_.end()) copy = it->second;
    served.from_cache = copy.has_value();
    // Logged before the fetch, so requests that end in 400 or 502 are listed too.
    log_.push_back(served);
  }
  if (!copy) {
    auto address = read_address(req.target);
    if (!address) {
      res.status = 400;
      res.set_content("not an absolute http address", "text/plain");
      return;
    }
    httplib::Client origin(address->host, address->port);
    // The body stays as the origin encoded it, matching the Content-Encoding header passed on with
    // it.
    origin.set_decompress(false);
    origin.set_read_timeout(30, 0);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      if (!hop_by_hop(name) && lower(name) != "host") headers.emplace(name, value);
    }
    auto answer = origin.Get(address->path.c_str(), headers);
    if (!answer) {
      res.status = 502;
      res.set_content("the origin did not answer", "text/plain");
      return;
    }
    Copy fetched;
    fetched.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      if (!hop_by_hop(name)) fetched.headers.emplace(name, value);
    }
    fetched.body = answer->body;
    fetched.stored = std::chrono::steady_clock::now();
    // Other statuses go to the client but leave an earlier copy in place.
    if (cacheable && fetched.status == 200) {
      std::lock_guard lock(mutex_);
      copies_[req.target] = fetched;
    }
    copy = std::move(fetched);
  } else {
    // Whole seconds, rounded down: 1.9 s gives Age 1.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - copy->stored);
    res.set_header("Age", std::to_string(age.count()));
    res.set_header("X-Cache", "HIT");
  }
  res.status = copy->status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : copy->headers) {
    if (lower(name) == "content-type") {
      // set_content() sets this header itself; copying it too would send it twice.
      content_type = value;
      continue;
    }
    res.headers.emplace(name, value);
  }
  res.set_content(copy->body, content_type);
}

}  // namespace fakes
