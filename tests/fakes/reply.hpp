// A scripted answer of a fake service: its normal answer, a status with a
// body, garbage, a hang or a connection closed mid-answer.
#pragma once

#include "local_server.hpp"

#include <deque>
#include <string>
#include <utility>

namespace fakes {

struct Reply {
  enum class Kind { Normal, Status, Garbage, Hang, Close };
  Kind kind = Kind::Normal;
  int status = 200;
  std::string body;

  static Reply normal() { return {}; }
  // A status with a body (a step-1 200 with a body answers that body as JSON).
  static Reply status_code(int status, std::string body = "") { return {Kind::Status, status, std::move(body)}; }
  static Reply garbage() { return {Kind::Garbage, 200, "<html>\x01\x02 not json"}; }
  static Reply hang() { return {Kind::Hang, 0, {}}; }       // answers nothing until the fake stops
  static Reply close() { return {Kind::Close, 200, {}}; }   // promises a body, then closes the connection
};

// The next reply of a script (the normal one once it is empty).
Reply next_reply(std::deque<Reply>& script);

// Answers `reply` on `server`; a normal reply answers `normal_body` as JSON.
void answer_reply(LocalServer& server, const Reply& reply, httplib::Response& res, const std::string& normal_body);

}  // namespace fakes
