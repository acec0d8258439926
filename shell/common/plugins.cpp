// The plug-ins that come with the shell: process, opener and log.
#include "platform/opener.hpp"
#include "shell/common/internal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace shell {

namespace {

// ---------------------------------------------------------------------------
// opener: scope checks
// ---------------------------------------------------------------------------
namespace fs = std::filesystem;
using detail::refuse;

// The value of one allow or deny entry for `key` ("url" or "path").
std::optional<std::string> entry_pattern(const Json& entry, std::string_view key) {
  // A plain string applies to both keys. An object counts only for the key it holds: {"url":
  // "..."} gives nothing when a path is checked.
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Empty and relative values count as unset, because a relative folder would depend on the working
// directory.
std::optional<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// The folders that "$NAME" stands for in a path pattern; nothing for a name
// this shell does not know.
std::optional<fs::path> path_variable(std::string_view name, const std::string& identifier) {
  if (name == "APPDATA") {
    // The identifier has to be a single folder name: an empty one would stand for the whole data
    // folder, and a slash would lead to another level.
    if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
    if (auto d = env_folder("XDG_DATA_HOME")) return *d / identifier;
    // With HOME=/home/u and the identifier org.demo this gives /home/u/.local/share/org.demo.
    if (auto h = env_folder("HOME")) return *h / ".local" / "share" / identifier;
    return std::nullopt;
  }
  if (name == "RESOURCE") {
    std::error_code ec;
    // The link names the running program itself, so neither the working directory nor the way it
    // was started matters.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  if (name == "RUNTIME") return env_folder("XDG_RUNTIME_DIR");
  return std::nullopt;
}

bool is_web_address(std::string_view v) { return v.starts_with("http://") || v.starts_with("https://"); }

// Does `value` match the pattern of one entry?
bool entry_matches(const std::string& pattern, std::string_view value, bool as_path, const std::string& identifier) {
  if (!as_path) return detail::glob(pattern, value, true);
  if (pattern.starts_with("$")) {
    auto end = pattern.find('/');
    std::string_view name = std::string_view(pattern).substr(1, end == std::string::npos ? std::string::npos : end - 1);
    auto folder = path_variable(name, identifier);
    if (!folder) return false;
    std::error_code ec;
    // The value was resolved before the check, so the folder must be resolved too; if it were
    // reached through a link, the two texts would differ and not match.
    auto base = fs::weakly_canonical(*folder, ec);
    if (ec) return false;
    std::string resolved = base.string() + (end == std::string::npos ? "" : pattern.substr(end));
    return detail::glob(resolved, value, false);
  }
  return detail::glob(pattern, value, !pattern.starts_with("/"));
}

// The scope admits `value` when an allow entry matches and no deny entry does.
bool scope_admits(const std::optional<Json>& scope, std::string_view key, std::string_view value, bool as_path,
                  const std::string& identifier) {
  // Without a scope object nothing is admitted.
  if (!scope || !scope->is_object()) return false;
  auto matches_any = [&](const char* list) {
    auto it = scope->find(list);
    // A missing list matches nothing: without "allow" no value is admitted, and without "deny"
    // none is held back.
    if (it == scope->end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
      auto pattern = entry_pattern(entry, key);
      if (pattern && entry_matches(*pattern, value, as_path, identifier)) return true;
    }
    return false;
  };
  return !matches_any("deny") && matches_any("allow");
}

// Runs the hand-off off the calling thread (it waits for the desktop's handler)
// and answers the call from there.
void open_async(Responder responder, std::function<Outcome<void>()> open) {
  // The thread is detached and may outlive the call, so it owns the responder and the work.
  // Holding the responder also keeps the call unanswered until the hand-off has a result.
  std::thread([responder = std::move(responder), open = std::move(open)] {
    auto r = open();
    if (r)
      responder.resolve(nullptr);
    else
      responder.reject(r.error().text);
  }).detach();
}

// False means that the command is not one of the opener's. A refusal returns true, as the call has
// then been answered.
bool opener_invoke(Invoke& call) {
  const bool url = call.command == "open_url";
  if (!url && call.command != "open_path") return false;
  const char* key = url ? "url" : "path";
  auto value = arg_text(call, key);
  if (!value) return refuse(call, value.error().text);
  // A null "with" counts as absent and passes.
  if (arg_optional(call, "with"))
    return refuse(call, "opening with a chosen program is not supported");
  // Copied, because the handle returned by app() is gone at the end of this statement.
  const std::string identifier = call.app().config().identifier;

  // open_path takes web addresses too. The key stays "path" for them, so they are checked against
  // plain entries and "path" entries, not against "url" entries.
  if (url || is_web_address(*value)) {
    if (!scope_admits(call.scope, key, *value, false, identifier))
      return refuse(call, "Not allowed to open " + std::string(key) + " " + *value);
    std::string target = *value;
    open_async(call.responder, [target] { return platform::open_url(target); });
    return true;
  }

  // A file or folder: absolute, with its links and dot segments resolved
  // before the scope sees it.
  fs::path p(*value);
  if (!p.is_absolute()) return refuse(call, "Not allowed to open path " + *value + ": not an absolute path");
  std::error_code ec;
  // Resolves links in the part that exists and tidies the rest by its text, so a missing file is
  // no error here. Without links, /data/a/../b becomes /data/b, and the scope is asked about that.
  auto resolved = fs::weakly_canonical(p, ec);
  if (ec) return refuse(call, "Not allowed to open path " + *value + ": " + ec.message());
  if (!scope_admits(call.scope, key, resolved.string(), true, identifier))
    return refuse(call, "Not allowed to open path " + *value);
  // Opens the resolved path, the one the scope has admitted, and not the text the page sent.
  open_async(call.responder, [resolved] { return platform::open_path(resolved); });
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The plug-ins
// ---------------------------------------------------------------------------
Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.page_script = std::string(shell_script("shell/js/process.js"));
  p.invoke = [](Invoke& call) {
    if (call.command == "exit") {
      auto code = arg_int(call, "code");
      if (!code) return refuse(call, code.error().text);
      auto app = call.app();
      // Answered before the exit request, since a reply may no longer reach the page once the loop
      // is ending.
      call.responder.resolve(nullptr);
      app.exit(*code);
      return true;
    }
    if (call.command == "restart") {
      auto app = call.app();
      call.responder.resolve(nullptr);
      app.restart();
      return true;
    }
    return false;
  };
  return p;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.page_script = std::string(shell_script("shell/js/opener.js"));
  p.invoke = opener_invoke;
  return p;
}

Plugin log_plugin(std::function<Outcome<void>()> start, std::function<void(int level, const std::string& message)> write) {
  Plugin p;
  p.name = "log";
  p.page_script = std::string(shell_script("shell/js/log.js"));
  p.init = [start = std::move(start)](AppHandle, const Json&) -> Outcome<void> {
    if (start) {
      // A failed start ends the set-up here, so the kept warnings are not written to a log that
      // does not run. Without a `start` function the log counts as started.
      if (auto started = start(); !started) return started;
    }
    detail::log_started();
    return {};
  };
  p.invoke = [write = std::move(write)](Invoke& call) {
    if (call.command != "log") return false;
    auto level = arg_int(call, "level");
    if (!level) return refuse(call, level.error().text);
    auto message = arg_text(call, "message");
    if (!message) return refuse(call, message.error().text);
    // Without a `write` function the message is discarded, but the page still gets its answer.
    if (write) write(*level, *message);
    call.responder.resolve(nullptr);
    return true;
  };
  return p;
}

}  // namespace shell
