// A fake caching forward proxy on 127.0.0.1 (ephemeral port), as a cache of
// an internet provider or an office stands between the launcher and a game
// file server. A client names it as its HTTP proxy (absolute addresses in
// the request line). The first 200 answer to a GET without Range is kept per
// address, and later requests for that address get the kept copy however old
// it is ("X-Cache: HIT", with its Age), as a cache with a heuristic freshness
// does, unless the request says "Cache-Control: no-cache" (or max-age=0, or
// "Pragma: no-cache"): then the origin is asked again and the copy replaced.
// Any other request is passed on to the origin as it is. Every request is
// logged, with whether the copy answered it.
#pragma once

#include "local_server.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class FakeCachingProxy {
 public:
  struct Served {
    std::string address;                        // as the request line named it
    bool from_cache = false;
    std::optional<std::string> cache_control;   // the request's headers
    std::optional<std::string> pragma;
  };

  FakeCachingProxy();
  ~FakeCachingProxy();
  FakeCachingProxy(const FakeCachingProxy&) = delete;
  FakeCachingProxy& operator=(const FakeCachingProxy&) = delete;

  // "http://127.0.0.1:<port>": the proxy's address for a client.
  std::string url() const { return server_.url(); }

  std::vector<Served> requests() const;
  // How many requests the kept copies answered.
  std::size_t hits() const;
  // Forgets every kept copy.
  void forget();

 private:
  struct Copy {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::chrono::steady_clock::time_point stored;
  };
  void serve(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  std::map<std::string, Copy> copies_;
  std::vector<Served> log_;
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
