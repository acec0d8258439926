/*
 * Turns a scripted Reply into an HTTP response for the fake services. A handler first takes a
 * reply with next_reply, under its own lock since the script is changed, and then passes it to
 * answer_reply without that lock, because that call may block.
 */
#include "reply.hpp"

namespace fakes {

Reply next_reply(std::deque<Reply>& script) {
  if (script.empty()) return Reply::normal();
  Reply r = script.front();
  script.pop_front();
  return r;
}

void answer_reply(LocalServer& server, const Reply& reply, const httplib::Request& req, httplib::Response& res,
                  const std::string& normal_body) {
  // Applies to every kind, so a hang or a close can be delayed as well.
  if (reply.at) server.wait_for_stop_until(*reply.at);
  switch (reply.kind) {
    case Reply::Kind::Normal:
      res.status = 200;
      res.set_content(normal_body, "application/json");
      return;
    case Reply::Kind::Status:
      res.status = reply.status;
      res.set_content(reply.body, "text/plain; charset=utf-8");
      return;
    case Reply::Kind::Garbage:
      res.status = 200;
      res.set_content(reply.body, "text/html");
      return;
    case Reply::Kind::Hang:
      server.wait_for_client_close(req, std::chrono::seconds(60));
      res.status = 503;
      return;
    case Reply::Kind::Close:
      res.status = 200;
      res.set_content_provider(
          1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            // Sends 7 of the 1000 bytes announced; returning false makes httplib give up the
            // response.
            sink.write("{\"url\":", 7);
            return false;   // the connection is closed with most of the body missing
          });
      return;
  }
}

}  // namespace fakes
