// A fake of the game's report service on 127.0.0.1 (ephemeral port).
//
// Step 1: POST <url()>?sign=<md5> with the JSON request. The fake checks the
// signature with the shared signing key and answers an upload address on the
// same server with the form fields it was given. Step 2: a multipart POST to
// that address; the fake records every upload (the fields in order, the file
// part's name, file name, type and content).
//
// Each step can be scripted per request: the next replies are taken in order
// from the step's script; once it is empty the step answers normally. A bad
// signature is answered 403 and recorded.
#pragma once

#include "local_server.hpp"
#include "reply.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct GenerateRequest {
  std::string sign;
  std::string body;
  std::string content_type;
  bool sign_ok = false;
  nlohmann::json json;   // the parsed body (null when it did not parse)
};

struct Upload {
  std::vector<std::pair<std::string, std::string>> fields;   // text fields in order
  std::vector<std::string> part_order;                        // every part's name in order
  std::string file_field;
  std::string file_name;
  std::string file_type;
  std::string content;
  std::size_t index = 0;     // position among all requests the fake received (both steps)
};

class FakeReportService {
 public:
  // The signing key defaults to the build's key.
  FakeReportService();
  explicit FakeReportService(std::string sign_key);

  // The step-1 address, "http://127.0.0.1:<port>/gen_client_report".
  std::string url() const;
  // The address step 1 hands out for the upload.
  std::string upload_url() const;

  void script_generate(std::vector<Reply> replies);
  void script_upload(std::vector<Reply> replies);
  // The form fields of the step-1 answer (default: three fields).
  void set_form_fields(std::vector<std::pair<std::string, std::string>> fields);
  // Hands out another upload address (for refused schemes).
  void set_upload_url(std::string url);

  std::vector<GenerateRequest> generate_requests() const;
  std::vector<Upload> uploads() const;
  std::size_t request_count() const;

  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_generate(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until the content of an upload holds `text`.
  bool wait_for_upload_containing(const std::string& text, std::chrono::milliseconds limit) const;

  // The signature the service expects for a request body (its own reading).
  std::string expected_sign(const nlohmann::json& request) const;

 private:
  void setup();

  std::string key_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> generate_script_;
  std::deque<Reply> upload_script_;
  std::vector<std::pair<std::string, std::string>> form_fields_;
  std::string upload_url_;
  std::vector<GenerateRequest> generates_;
  std::vector<Upload> uploads_;
  std::size_t requests_ = 0;
  LocalServer server_;   // last: stopped first, while the state above still lives
};

}  // namespace fakes
