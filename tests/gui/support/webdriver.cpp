// A small WebDriver client over cpp-httplib, talking to a driver it started.
#include "support/gui.hpp"

#include "base/base64.hpp"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace gui {

// Starts a WebDriver server as a child process on a local port and exchanges JSON with it over
// HTTP. After start has seen the server answer, requests go through command, which returns the
// "value" member of the reply or an error text. new_session has to succeed before page calls such
// as title, execute or click, because it stores the id their paths are built from. click and type
// first resolve a CSS selector to an element id. The destructor ends the session while the server
// still runs, then stops the process.
std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(const std::string& driver) {
  auto program = find_program(driver);
  if (!program) return std::unexpected("no WebDriver program " + driver);
  std::unique_ptr<WebDriver> wd(new WebDriver());
  // The port is picked before the server binds it, so another process can take it in between; each
  // new attempt asks for a fresh port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    wd->port_ = free_port();
    wd->process_ = std::make_unique<Child>(
        std::vector<std::string>{*program, "--port=" + std::to_string(wd->port_), "--host=local"},
        environment_with({}));
    if (!wd->process_->started()) return std::unexpected("cannot start " + *program);
    // A started process does not listen at once, so /status is polled until it gives 200. Three
    // silent attempts take about 30 seconds in all.
    bool up = eventually(
        [&] {
          httplib::Client client("127.0.0.1", wd->port_);
          client.set_connection_timeout(1);
          auto r = client.Get("/status");
          return r && r->status == 200;
        },
        10s, 100ms);
    if (up) return wd;
    wd->process_->stop();
  }
  // process_ still holds the last stopped child here, which is where the error text comes from.
  return std::unexpected("the WebDriver server did not answer: " + wd->process_->error_text());
}

WebDriver::~WebDriver() {
  // The DELETE needs a live server, so it comes before stop. A destructor cannot return the error,
  // so it is dropped.
  if (!session_.empty()) (void)delete_session();
  if (process_) process_->stop();
}

// Methods other than GET and DELETE are sent as POST, and only POST carries the body. The timeout
// bounds the wait for the answer, since a script or a starting browser can hold it back for long.
std::expected<Json, std::string> WebDriver::command(const std::string& method, const std::string& path,
                                                    const Json& body, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(timeout.count());
  client.set_write_timeout(10);
  httplib::Result r = method == "GET"      ? client.Get(path.c_str())
                      : method == "DELETE" ? client.Delete(path.c_str())
                                           : client.Post(path.c_str(), body.dump(), "application/json");
  if (!r) return std::unexpected("no answer from the WebDriver server: " + httplib::to_string(r.error()));
  // With false as the last argument a parse error gives a discarded value instead of an exception.
  Json reply = Json::parse(r->body, nullptr, false);
  // Only the presence of "value" is required: {"value": null} is a good answer and yields a null
  // Json.
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("value"))
    return std::unexpected("bad answer (" + std::to_string(r->status) + "): " + r->body);
  if (r->status != 200) {
    const Json& v = reply["value"];
    // A WebDriver error carries an object, so {"error": "no such element", "message": "x"} becomes
    // "no such element: x". Any other shape is reported as the raw body.
    std::string text = v.is_object() ? v.value("error", std::string("error")) + ": " + v.value("message", std::string())
                                     : r->body;
    return std::unexpected(text);
  }
  return reply["value"];
}

std::expected<Json, std::string> WebDriver::new_session(const Json& always_match) {
  auto value = command("POST", "/session", Json{{"capabilities", Json{{"alwaysMatch", always_match}}}});
  if (!value) return value;
  if (!value->contains("sessionId")) return std::unexpected("no session id in " + value->dump());
  session_ = (*value)["sessionId"].get<std::string>();
  return value;
}

std::expected<Json, std::string> WebDriver::title() { return command("GET", "/session/" + session_ + "/title"); }

std::expected<Json, std::string> WebDriver::execute(const std::string& script, const Json& args) {
  return command("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}});
}

// The script ends when it calls the callback that the driver appends as its last argument, not
// when it returns.
std::expected<Json, std::string> WebDriver::execute_async(const std::string& script, const Json& args) {
  return command("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}});
}

// Names that callback "done" for the body. Taking the last argument works however many come before
// it.
std::expected<Json, std::string> WebDriver::run_async(const std::string& body) {
  return execute_async("const done = arguments[arguments.length - 1];\n" + body);
}

std::expected<std::string, std::string> WebDriver::element(const std::string& css) {
  // The W3C WebDriver standard fixes this key, under which an element reference is returned.
  static const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
  auto found = command("POST", "/session/" + session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
  if (!found) return std::unexpected(found.error());
  if (!found->contains(kElement)) return std::unexpected("no element id in " + found->dump());
  return (*found)[kElement].get<std::string>();
}

// The element is looked up anew on each call, so no id is kept across changes of the page.
std::expected<Json, std::string> WebDriver::click(const std::string& css) {
  auto id = element(css);
  if (!id) return std::unexpected(id.error());
  return command("POST", "/session/" + session_ + "/element/" + *id + "/click");
}

std::expected<Json, std::string> WebDriver::type(const std::string& css, const std::string& text) {
  auto id = element(css);
  if (!id) return std::unexpected(id.error());
  return command("POST", "/session/" + session_ + "/element/" + *id + "/value", Json{{"text", text}});
}

std::expected<std::vector<std::uint8_t>, std::string> WebDriver::screenshot() {
  auto shot = command("GET", "/session/" + session_ + "/screenshot");
  if (!shot) return std::unexpected(shot.error());
  if (!shot->is_string()) return std::unexpected("the screenshot is not a text: " + shot->dump());
  auto png = launcher::decode_base64(shot->get<std::string>());
  if (!png) return std::unexpected("the screenshot is not base64: " + png.error().text);
  return std::vector<std::uint8_t>(png->begin(), png->end());
}

// Without a session this succeeds and sends nothing, so a second call does no harm.
std::expected<void, std::string> WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto r = command("DELETE", "/session/" + session_);
  // Cleared even if the DELETE failed, so that the destructor does not send it again.
  session_.clear();
  if (!r) return std::unexpected(r.error());
  return {};
}

// Does nothing unless LAUNCHER_ARTIFACTS names a folder. The wait's result is ignored, so a
// picture is still tried when the page cannot run the script.
void keep_screenshot(WebDriver& wd, const std::string& name) {
  const char* folder = std::getenv("LAUNCHER_ARTIFACTS");
  if (!folder || !*folder) return;
  // Let the page paint what it changed last.
  (void)wd.run_async("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));");
  auto bytes = wd.screenshot();
  if (!bytes) return;
  std::filesystem::create_directories(folder);
  std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace gui
