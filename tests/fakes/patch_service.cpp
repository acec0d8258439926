/*
 * Serves one GET route on a local HTTP server, answering with a prepared JSON text that a test can
 * replace while the server runs. The handler takes a scripted reply if one is queued, otherwise
 * the current text, and counts every request. Test calls and handler share the text, the script
 * and the counter under one mutex.
 */
#include "patch_service.hpp"

#include <nlohmann/json.hpp>

namespace fakes {

std::string PatchAnswer::json() const {
  // ordered_json keeps the keys in the order they are set here; plain json would sort them.
  nlohmann::ordered_json j;
  j["sdk_url"] = sdk_url;
  j["game_urls"] = game_urls;
  if (update_urls) j["update_urls"] = *update_urls;
  if (cg_url) j["cg_url"] = *cg_url;
  if (func_switch) j["func_switch"] = *func_switch;
  if (report_url) j["report_url"] = *report_url;
  return j.dump();
}

FakePatchService::FakePatchService() {
  PatchAnswer a;
  a.sdk_url = server_.url();
  a.game_urls = {server_.url("/PC/Win64")};
  a.func_switch = std::vector<std::string>{"qrLogin"};
  answer_ = a.json();
  server_.server().Get("/pc_launcher/index.php", [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    std::string body;
    {
      // Copies are taken under the lock and answered after it, so a reply that hangs or waits does
      // not block set_answer, script or request_count.
      std::lock_guard lock(mutex_);
      ++requests_;
      reply = next_reply(script_);
      body = answer_;
    }
    changed_.notify_all();
    answer_reply(server_, reply, req, res, body);
  });
  server_.start();
}

std::string FakePatchService::url() const { return server_.url("/pc_launcher/index.php"); }

void FakePatchService::set_answer(const PatchAnswer& answer) { set_answer_text(answer.json()); }

void FakePatchService::set_answer_text(std::string text) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(text);
}

void FakePatchService::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces whatever is left of an earlier script.
  script_.assign(replies.begin(), replies.end());
}

std::size_t FakePatchService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakePatchService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts from construction, so requests made before the call satisfy it too; false means the
  // limit passed first.
  return changed_.wait_for(lock, limit, [&] { return requests_ >= n; });
}

PatchAnswer PatchAnswer::game_files_only(std::string game_url) {
  PatchAnswer answer;
  answer.sdk_url = "https://127.0.0.1:9";
  answer.game_urls = {std::move(game_url)};
  answer.report_url = "http://127.0.0.1:9/gen_client_report";
  answer.update_urls = std::vector<std::string>{"http://127.0.0.1:9/Updater.json"};
  return answer;
}

PatchAnswer PatchAnswer::account_only(std::string sdk_url) {
  PatchAnswer answer;
  answer.sdk_url = std::move(sdk_url);
  answer.game_urls = {"http://127.0.0.1:9/PC/Win64"};
  answer.report_url = "http://127.0.0.1:9/gen_client_report";
  return answer;
}

}  // namespace fakes
