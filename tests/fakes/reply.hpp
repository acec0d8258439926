// A scripted answer of a fake service: its normal answer, a status with a
// body, garbage, a hang or a connection closed mid-answer.
#pragma once

#include "local_server.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace fakes {

struct Reply {
  enum class Kind { Normal, Status, Garbage, Hang, Close };
  Kind kind = Kind::Normal;
  int status = 200;
  std::string body;
  // Set: the answer leaves at this moment (at once when it has passed).
  std::optional<std::chrono::steady_clock::time_point> at;

  static Reply normal() { return {}; }
  // The normal answer, sent at `moment`.
  static Reply normal_at(std::chrono::steady_clock::time_point moment) { return {Kind::Normal, 200, {}, moment}; }
  // A status with a body (a step-1 200 with a body answers that body as JSON).
  static Reply status_code(int status, std::string body = "") { return {Kind::Status, status, std::move(body)}; }
  static Reply garbage() { return {Kind::Garbage, 200, "<html>\x01\x02 not json"}; }
  // Answers nothing until the client closes the connection (or the fake stops).
  static Reply hang() { return {Kind::Hang, 0, {}}; }
  static Reply close() { return {Kind::Close, 200, {}}; }   // promises a body, then closes the connection
};

// The next reply of a script (the normal one once it is empty).
Reply next_reply(std::deque<Reply>& script);

// Answers `reply` to `req` on `server`; a normal reply answers `normal_body` as JSON.
void answer_reply(LocalServer& server, const Reply& reply, const httplib::Request& req, httplib::Response& res,
                  const std::string& normal_body);

}  // namespace fakes
