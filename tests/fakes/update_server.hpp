// A fake of the launcher-update server on 127.0.0.1 (ephemeral port): every
// path answers what the test set for it (release descriptions, packages with
// or without Content-Length, any status, a stall in the middle of the body,
// extra headers such as a redirect's Location); other paths answer 404. Every
// request is recorded.
#pragma once

#include "local_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct UpdateReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool send_length = true;                    // false: chunked, no Content-Length
  std::chrono::milliseconds stall{0};         // after half the body, this long without a byte
  std::vector<std::pair<std::string, std::string>> headers;

  static UpdateReply json(const nlohmann::json& value) { return {200, value.dump(), "application/json"}; }
  static UpdateReply text(int status, std::string body) { return {status, std::move(body), "text/plain"}; }
  static UpdateReply package(std::string bytes, bool send_length = true) {
    UpdateReply r{200, std::move(bytes), "application/octet-stream"};
    r.send_length = send_length;
    return r;
  }
  static UpdateReply redirect(std::string location) {
    UpdateReply r{302, {}, "text/plain"};
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

struct UpdateRequest {
  std::string method;
  std::string path;
  std::string target;    // the path with its query, as sent
  std::multimap<std::string, std::string> headers;   // names in lower case
  std::string header(const std::string& lower_name) const;
};

class FakeUpdateServer {
 public:
  FakeUpdateServer();

  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "") const { return server_.url(path); }
  void set(const std::string& path, UpdateReply reply);

  std::vector<UpdateRequest> requests() const;
  std::vector<UpdateRequest> requests(const std::string& path) const;
  void clear_requests();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, UpdateReply> replies_;
  std::vector<UpdateRequest> requests_;
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
