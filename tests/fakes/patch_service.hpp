// A fake of the patch service on 127.0.0.1 (ephemeral port): one GET address
// ("/pc_launcher/index.php") whose answer names the other services. It answers
// its current PatchAnswer as JSON; scripted replies (any body, statuses, an
// HTML error page, a hang, a closed connection) are taken in order first.
#pragma once

#include "local_server.hpp"
#include "reply.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// The fields of an answer; an absent optional is left out of the JSON.
struct PatchAnswer {
  std::string sdk_url;
  std::vector<std::string> game_urls;
  std::optional<std::vector<std::string>> update_urls;
  std::optional<std::string> cg_url;
  std::optional<std::vector<std::string>> func_switch;
  std::optional<std::string> report_url;

  // The JSON text: sdk_url, game_urls, update_urls, cg_url, func_switch, report_url.
  std::string json() const;

  // An answer that names this game file server and sends every other
  // service (account, reports, self-update) to a closed local port.
  static PatchAnswer game_files_only(std::string game_url);
  // An answer that names this account service and sends the game files and
  // the reports to a closed local port.
  static PatchAnswer account_only(std::string sdk_url);
};

class FakePatchService {
 public:
  FakePatchService();

  // "http://127.0.0.1:<port>/pc_launcher/index.php".
  std::string url() const;

  // The normal answer (at first: an sdk_url and a game URL on 127.0.0.1, the
  // switch "qrLogin", nothing else).
  void set_answer(const PatchAnswer& answer);
  // The normal answer as any text (trailing data, a duplicate key, ...).
  void set_answer_text(std::string text);
  // Replies for the next requests, in order.
  void script(std::vector<Reply> replies);

  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string answer_;
  std::deque<Reply> script_;
  std::size_t requests_ = 0;
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
