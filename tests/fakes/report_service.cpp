/*
 * Plays a report service with two POST routes: the first checks a signature over the JSON body and
 * answers with an upload address and form fields, the second takes the multipart upload. Both
 * handlers parse the request first, then under one mutex record it and take the next scripted
 * reply, and answer once the lock is released. Tests steer the answers and wait on the recorded
 * requests through the same mutex and condition variable.
 */
#include "report_service.hpp"

#include "codec.hpp"
#include "launcher/build_settings.hpp"

#include <algorithm>
#include <cstdio>

namespace fakes {
namespace {

// The service's reading of a signed value: "key|value|" per scalar, arrays
// numbered from 1, object members in byte order.
std::string scalar(const nlohmann::json& v) {
  // The bare text goes into the signature; dump() would add quotes and escapes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  return v.dump();
}

// Appends to `out` recursively. An object writes no key of its own, only its members under dotted
// names, so an empty one adds nothing. {"b":[5,null],"a":{"c":"x"}} gives
// "a.c|x|b|b.1|5|b.2|null|".
void flatten(const std::string& key, const nlohmann::json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    // Bytewise order, so "B" comes before "a"; a signer that sorts by locale would get another
    // text.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) flatten(key.empty() ? n : key + "." + n, v.at(n), out);
    return;
  }
  if (v.is_array()) {
    out += key + "|";
    std::size_t i = 0;
    for (const auto& e : v) {
      std::string k = key + "." + std::to_string(++i);
      if (e.is_null()) {
        out += k + "|null|";
      } else if (e.is_array() || e.is_object()) {
        // An object element is announced by its numbered key before its members: {"a":[{"b":1}]}
        // gives "a|a.1|a.1.b|1|".
        out += k + "|";
        flatten(k, e, out);
      } else {
        out += k + "|" + scalar(e) + "|";
      }
    }
    return;
  }
  if (v.is_null()) {
    out += key + "|null|";
    return;
  }
  out += key + "|" + scalar(v) + "|";
}

// Joined from the launcher's own build settings, so a client signing with the same three parts
// passes the check.
std::string default_key() {
  return std::string(launcher::build::kReportSignKeyA) + launcher::build::kReportSignKeyB +
         launcher::build::kReportSignKeyC;
}

}  // namespace

FakeReportService::FakeReportService() : FakeReportService(default_key()) {}

FakeReportService::FakeReportService(std::string sign_key) : key_(std::move(sign_key)) {
  form_fields_ = {{"key", "reports/launcher"}, {"policy", "eyJleHAiOjF9"}, {"x-signature", "c2lnbmVk"}};
  upload_url_ = server_.url("/upload");
  // Routes are registered before the server starts, so no request arrives without a handler.
  setup();
  server_.start();
}

std::string FakeReportService::url() const { return server_.url("/gen_client_report"); }

std::string FakeReportService::upload_url() const {
  std::lock_guard lock(mutex_);
  return upload_url_;
}

std::string FakeReportService::expected_sign(const nlohmann::json& request) const {
  std::string text;
  flatten("", request, text);
  // Just one closing bar is dropped before the key is appended: {"a":1} is hashed as "a|1"
  // followed by the key. An empty object leaves the key alone to be hashed.
  if (!text.empty() && text.back() == '|') text.pop_back();
  return md5_hex_of(text + key_);
}

void FakeReportService::script_generate(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  generate_script_.assign(replies.begin(), replies.end());
}

void FakeReportService::script_upload(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  upload_script_.assign(replies.begin(), replies.end());
}

void FakeReportService::set_form_fields(std::vector<std::pair<std::string, std::string>> fields) {
  std::lock_guard lock(mutex_);
  form_fields_ = std::move(fields);
}

void FakeReportService::set_upload_url(std::string url) {
  std::lock_guard lock(mutex_);
  upload_url_ = std::move(url);
}

std::vector<GenerateRequest> FakeReportService::generate_requests() const {
  std::lock_guard lock(mutex_);
  return generates_;
}

std::vector<Upload> FakeReportService::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::size_t FakeReportService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeReportService::wait_for_uploads(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return uploads_.size() >= n; });
}

bool FakeReportService::wait_for_upload_containing(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Looks through all uploads recorded so far at each wake-up, so one that came before the call
  // counts. An empty text matches as soon as there is an upload.
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(uploads_.begin(), uploads_.end(),
                       [&](const Upload& u) { return u.content.find(text) != std::string::npos; });
  });
}

bool FakeReportService::wait_for_generate(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return generates_.size() >= n; });
}

void FakeReportService::setup() {
  auto& svr = server_.server();
  svr.Post("/gen_client_report", [this](const httplib::Request& req, httplib::Response& res) {
    GenerateRequest g;
    g.sign = req.get_param_value("sign");
    g.body = req.body;
    g.content_type = req.get_header_value("Content-Type");
    // Parsing without exceptions yields a discarded value on bad input. It is stored as null,
    // which also fails the signature check below, whatever the sign.
    g.json = nlohmann::json::parse(req.body, nullptr, false);
    if (g.json.is_discarded()) g.json = nullptr;
    g.sign_ok = !g.json.is_null() && expected_sign(g.json) == g.sign;
    Reply reply;
    std::string normal;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      reply = next_reply(generate_script_);
      // Declared as an array so that an empty field list is sent as [] and not as null. The body
      // is built per request, so a changed upload URL or field list shows in the next answer.
      nlohmann::ordered_json fields = nlohmann::ordered_json::array();
      for (const auto& [k, v] : form_fields_) fields.push_back({{"key", k}, {"value", v}});
      nlohmann::ordered_json body = {{"url", upload_url_}, {"form_datas", fields}};
      normal = body.dump();
      generates_.push_back(g);
    }
    changed_.notify_all();
    // A bad signature replaces just the normal answer; a scripted status, hang or close still goes
    // out as scripted. The request is already recorded and its script entry used up by then.
    if (!g.sign_ok && reply.kind == Reply::Kind::Normal) {
      res.status = 403;
      res.set_content("bad sign", "text/plain");
      return;
    }
    answer_reply(server_, reply, req, res, normal);
  });

  svr.Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
    Upload up;
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormData current;
      std::string data;
      // Stores the part collected so far. Content arrives in chunks, so a part is complete only
      // when the next one begins or reading ends. The first call finds no name and stores nothing.
      // A part with a file name is the file, and a later file overwrites an earlier one, though
      // part_order lists both.
      auto flush = [&] {
        if (current.name.empty() && current.filename.empty()) return;
        up.part_order.push_back(current.name);
        if (current.filename.empty()) {
          up.fields.emplace_back(current.name, data);
        } else {
          up.file_field = current.name;
          up.file_name = current.filename;
          up.file_type = current.content_type;
          up.content = data;
        }
      };
      read(
          [&](const httplib::MultipartFormData& part) {
            flush();
            current = part;
            data.clear();
            return true;
          },
          [&](const char* p, std::size_t n) {
            data.append(p, n);
            return true;
          });
      // The last part has no successor to trigger its storing.
      flush();
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      // The counter is shared with the generate route, so the index is the place among all
      // requests: an upload after one generate request gets 1.
      up.index = requests_++;
      reply = next_reply(upload_script_);
      uploads_.push_back(up);
    }
    // Waiting tests are woken before the answer, so they see the upload even if the reply hangs.
    changed_.notify_all();
    answer_reply(server_, reply, req, res, "{\"ok\":true}");
  });
}

}  // namespace fakes
