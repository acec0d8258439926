/*
 * One catch-all GET handler records the request and looks up the reply for its path, both under
 * one mutex. It works on a copy of that reply, so the body goes out without the lock and a later
 * change for the path does not touch it. Bodies are streamed by one piece writer, either with a
 * declared length or chunked.
 */
#include "update_server.hpp"

#include <algorithm>
#include <memory>

namespace fakes {

std::string UpdateRequest::header(const std::string& lower_name) const {
  // Names are stored in lower case, so one asked for with capitals finds nothing; an absent header
  // and an empty one look the same.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeUpdateServer::FakeUpdateServer() {
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    UpdateRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.target = req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      seen.headers.emplace(lower, value);
    }
    UpdateReply reply{404, "not found", "text/plain"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(seen));
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // Leaves before a content type is set, so a redirect carries only its status and headers.
    if (reply.body.empty() && reply.stall.count() == 0) return;

    // The body in pieces of at most 16 KiB, with the stall after half of it.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const auto stall = reply.stall;
    // With a stall, a piece is cut to end exactly at the half, or the equality test would miss it:
    // 40 KiB goes out as 0-16, 16-20, the pause, 20-36, 36-40. A failed write returns 0, which
    // both providers turn into false.
    auto write_piece = [this, body, stall](std::size_t offset, httplib::DataSink& sink) -> std::size_t {
      const std::size_t half = body->size() / 2;
      if (stall.count() > 0 && offset == half) server_.wait_for_stop(stall);
      std::size_t end = std::min(body->size(), offset + 16 * 1024);
      if (stall.count() > 0 && offset < half) end = std::min(end, half);
      if (end > offset && !sink.write(body->data() + offset, end - offset)) return 0;
      return end - offset;
    };
    if (reply.send_length) {
      res.set_content_provider(body->size(), reply.content_type,
                               [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return write_piece(offset, sink) > 0;
                               });
    } else {
      // Progress lives behind a pointer because the lambda cannot change its own captures.
      auto offset = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(reply.content_type, [body, offset, write_piece](std::size_t, httplib::DataSink& sink) {
        if (*offset >= body->size()) {
          sink.done();
          return true;
        }
        std::size_t n = write_piece(*offset, sink);
        *offset += n;
        return n > 0;
      });
    }
  });
  // Started last, so the handler is in place before a request can arrive.
  server_.start();
}

void FakeUpdateServer::set(const std::string& path, UpdateReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<UpdateRequest> FakeUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<UpdateRequest> FakeUpdateServer::requests(const std::string& path) const {
  std::vector<UpdateRequest> out;
  // Iterates over a copy, so moving entries out leaves the record intact.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeUpdateServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace fakes
