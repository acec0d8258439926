// The page's own commands: matching, argument reading and answers.
#include "app/router.hpp"

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/log.hpp"
#include "app/report.hpp"
#include "app/runtime.hpp"
#include "app/updater/state.hpp"
#include "app/window.hpp"

#include <expected>

namespace launcher {
namespace {

using shell::Json;
using Answer = std::expected<Json, std::string>;

// The values are positions in kPageCommands: invoke_handler finds an index there and the switches
// below compare it with these names. Both lists must keep the same order, as "read_file_bytes" at
// 0 is ReadFileBytes and "confirm_close_window" at 28 is ConfirmCloseWindow. A name inserted in
// one list alone shifts the later commands onto each other's handlers.
enum Command : std::size_t {
  ReadFileBytes, LogMessage, FileExists, WriteBinaryFile, WriteTextFile, OpenUrl, LaunchApp, KillGameIfExist,
  RestartGame, OnClickLogin, OnClickRegister, OnClickAuth, OnClickLogout, OnClickQr, StopQrRequest, OnMobileLogin,
  GetMobileCode, OnAutoLogin, CacheCommand, StartCheckApp, GetUpdateInfo, StartUpdateApp, SetDownloadState,
  QueryLauncherPatch, SetAppState, IsAppReady, HasFuncSwitch, SetLauncherTitle, ConfirmCloseWindow,
};

// Chooses between run_task_command (true) and run_at_once (false). A new command that has to wait
// for something must be listed here, or it lands in run_at_once and is rejected by its default
// branch.
bool is_task(std::size_t command) {
  switch (command) {
    case LaunchApp: case KillGameIfExist: case RestartGame: case OnClickLogin: case OnClickRegister:
    case OnClickAuth: case OnClickLogout: case OnClickQr: case StopQrRequest: case OnMobileLogin:
    case GetMobileCode: case OnAutoLogin: case StartCheckApp: case QueryLauncherPatch: case ConfirmCloseWindow:
      return true;
    default:
      return false;
  }
}

// Reads the text arguments in order; the first one missing or ill-typed is the error.
std::expected<std::vector<std::string>, std::string> texts(const shell::Invoke& call,
                                                           const std::vector<std::string_view>& keys) {
  // On success there is one entry per key, in the same position, which is why callers index the
  // result without checking its size. An empty key list succeeds with an empty vector.
  std::vector<std::string> out;
  for (auto key : keys) {
    auto v = shell::arg_text(call, key);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Drops the value of a successful result, so the page gets null; a failure passes its error text
// on.
template <class T>
Answer unit(const CommandResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Resolves with null on every path: without an application handle or a main window nothing
// happens, and a failed title change is only logged and reported. The page cannot tell these cases
// from success.
Answer set_launcher_title(const std::string& title) {
  auto app = get_app_handle();
  if (!app) return Json(nullptr);
  auto window = get_main_window(*app);
  if (!window) return Json(nullptr);
  auto done = window->set_title(title);
  if (!done) log_and_report("launcher_lib::window", "fail to set launcher title " + done.error() + " ");
  return Json(nullptr);
}

// The commands answered before the router returns.
Answer run_at_once(std::size_t command, const shell::Invoke& call) {
  // The work runs on the caller's thread and holds it until done. Each case that takes arguments
  // returns on the first bad one, before its command has any effect.
  switch (command) {
    case ReadFileBytes: {
      auto a = texts(call, {"path"});
      if (!a) return std::unexpected(a.error());
      auto bytes = read_file_bytes((*a)[0]);
      if (!bytes) return std::unexpected(bytes.error());
      // Starting from an explicit array makes an empty result answer [] instead of null.
      Json out = Json::array();
      for (auto b : *bytes) out.push_back(b);
      return out;
    }
    case LogMessage: {
      auto a = texts(call, {"msg", "level"});
      if (!a) return std::unexpected(a.error());
      log_message((*a)[0], (*a)[1]);
      return Json(nullptr);
    }
    case FileExists: {
      auto a = texts(call, {"path"});
      if (!a) return std::unexpected(a.error());
      auto exists = file_exists((*a)[0]);
      if (!exists) return std::unexpected(exists.error());
      return Json(*exists);
    }
    case WriteBinaryFile: {
      // Read separately because texts() handles text arguments only; when both arguments are bad,
      // the path's error is the one answered.
      auto path = shell::arg_text(call, "path");
      if (!path) return std::unexpected(path.error());
      auto data = shell::arg_bytes(call, "data");
      if (!data) return std::unexpected(data.error());
      return unit(write_binary_file(*path, *data));
    }
    case WriteTextFile: {
      auto a = texts(call, {"path", "data"});
      if (!a) return std::unexpected(a.error());
      return unit(write_text_file((*a)[0], (*a)[1]));
    }
    case OpenUrl: {
      auto a = texts(call, {"url"});
      if (!a) return std::unexpected(a.error());
      return unit(open_url((*a)[0]));
    }
    case CacheCommand: {
      // All four texts must be present whatever "cmd" holds; a missing one rejects the call before
      // cache_command runs.
      auto a = texts(call, {"cmd", "key", "value", "format"});
      if (!a) return std::unexpected(a.error());
      auto r = cache_command((*a)[0], (*a)[1], (*a)[2], (*a)[3]);
      if (!r) return std::unexpected(r.error());
      return Json(*r);
    }
    case GetUpdateInfo: return Json(get_update_info());
    case StartUpdateApp: {
      auto a = texts(call, {"game"});   // required, its value unused
      if (!a) return std::unexpected(a.error());
      start_update_app();
      return Json(nullptr);
    }
    case SetDownloadState: {
      auto state = shell::arg_int(call, "state");
      if (!state) return std::unexpected(state.error());
      set_download_state(*state);
      return Json(nullptr);
    }
    case SetAppState: {
      auto state = shell::arg_int(call, "state");
      if (!state) return std::unexpected(state.error());
      set_app_state(*state);
      return Json(nullptr);
    }
    case IsAppReady: return Json(is_app_ready());
    case HasFuncSwitch: {
      auto a = texts(call, {"switchName"});
      if (!a) return std::unexpected(a.error());
      return Json(has_func_switch((*a)[0]));
    }
    case SetLauncherTitle: {
      auto a = texts(call, {"title"});
      if (!a) return std::unexpected(a.error());
      return set_launcher_title((*a)[0]);
    }
    // Catches a command that is neither handled above nor listed in is_task. The index is in range
    // because invoke_handler has already turned unknown names away.
    default: return std::unexpected(not_available_text(kPageCommands[command]));
  }
}

// The keys each task command reads, in order (all texts).
std::vector<std::string_view> task_keys(std::size_t command) {
  switch (command) {
    case OnClickLogin: return {"account", "password", "format"};
    case OnClickRegister: return {"account", "password"};
    case OnClickAuth: return {"realName", "idCard"};
    case OnMobileLogin: return {"phone", "code"};
    case GetMobileCode: return {"phone"};
    default: return {};
  }
}

// Arguments are read before the command is chosen, so "get_mobile_code" without "phone" is
// rejected with the argument's error, not with the not-available text. The call is held by
// reference across suspensions, so the caller must keep it alive until this task ends;
// command_task does so.
rt::Task<Answer> run_task_command(std::size_t command, shell::Invoke& call) {
  auto args = texts(call, task_keys(command));
  if (!args) co_return std::unexpected(args.error());
  switch (command) {
    case KillGameIfExist: {
      auto closed = co_await close_game();
      if (!closed) co_return std::unexpected(closed.error());
      co_return Json(*closed);
    }
    default:
      // Sign-in, QR and real-name, the game's launch and restart, the patch
      // query and the update check come with their own parts of the launcher.
      co_return std::unexpected(not_available_text(kPageCommands[command]));
  }
}

// A value resolves the call and an error text rejects it. JSON null counts as a value, so commands
// with nothing to return still resolve.
void answer(const shell::Invoke& call, Answer a) {
  if (a) {
    call.responder.resolve(std::move(*a));
  } else {
    call.responder.reject(a.error());
  }
}

// Takes the call by value so that the coroutine's own frame keeps it: invoke_handler has usually
// returned by the time the answer is sent, and a reference to its argument could dangle.
rt::Task<void> command_task(std::size_t command, shell::Invoke call) {
  auto a = co_await run_task_command(command, call);
  answer(call, std::move(a));
}

}  // namespace

// For "launch_app" the page sees "命令 launch_app 暂不可用".
std::string not_available_text(std::string_view command) { return "命令 " + std::string(command) + " 暂不可用"; }

bool invoke_handler(shell::Invoke& call) {
  // The table's size, 29, stands for "not found", since valid positions run from 0 to 28.
  std::size_t command = kPageCommands.size();
  for (std::size_t i = 0; i < kPageCommands.size(); ++i) {
    if (call.command == kPageCommands[i]) {
      command = i;
      break;
    }
  }
  // Has to come before the dispatch below, whose default branches use the position to index
  // kPageCommands.
  if (command == kPageCommands.size()) return false;
  // Tested before is_task, which is true for this command as well: through command_task it would
  // only be rejected as not available.
  if (command == ConfirmCloseWindow) {
    // Stops the games and ends the launcher; it answers the call itself.
    rt::spawn(confirm_close_window(std::move(call)));
    return true;
  }
  if (is_task(command)) {
    // The call is moved away here, so nothing after this may use it. Returning true means that the
    // command was accepted, not that it has been answered.
    rt::spawn(command_task(command, std::move(call)));
    return true;
  }
  answer(call, run_at_once(command, call));
  return true;
}

}  // namespace launcher
