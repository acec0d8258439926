#include "app/launcher/launch.hpp"

#include "app/account_records_schema.hpp"
#include "app/context.hpp"
#include "app/launcher/pipes.hpp"
#include "app/launcher/restart.hpp"
#include "app/launcher/running.hpp"
#include "app/launcher/watcher.hpp"
#include "app/report.hpp"
#include "app/translations.hpp"
#include "app/window.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/mask.hpp"
#include "platform/process.hpp"

#include <cstdio>
#include <optional>

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::launcher";

// The game's one command-line argument.
struct LauncherArgs {
  std::optional<UserLoginData> login_data;
  std::vector<std::string> ext_args;
  std::string os = "windows";
  std::string platform = "qv";
  std::uint32_t pid = 0;
  std::string channel_id = "cfm42113769";
};


}  // namespace
}  // namespace launcher

template <>
struct launcher::json::Schema<launcher::LauncherArgs> {
  static constexpr std::string_view name = "LauncherArgs";
  static auto fields() {
    using R = LauncherArgs;
    return std::tuple{field("login_data", &R::login_data), field("ext_args", &R::ext_args), field("os", &R::os),
                      field("platform", &R::platform),     field("pid", &R::pid),
                      field("channel_id", &R::channel_id)};
  }
};

namespace launcher {

std::atomic<bool> RESTART_SERVER_STARTED{false};

std::string game_name_for_id(std::uint32_t game_id) {
  if (game_id != kDefaultGameId) log::warn(kTarget, "未知的游戏ID: {}，使用默认游戏名", game_id);
  return std::string(kDefaultGameName);
}

namespace {

// A started game with the launch gate's ticket, until its watcher takes both.
struct Started {
  platform::DetachedProcess child;
  LaunchTicket ticket;
};

// The checks, the start and the window's move; nothing in it waits.
Outcome<Started> start_game(const shell::Window& window, const std::string& name,
                            std::vector<std::string> ext_args) {
  std::puts("Launching application...");
  std::fflush(stdout);

  auto user = get_logged_in_user();
  if (!user) {
    const std::string error = "未登录或注册,无法启动应用";
    log_and_report(kTarget, error);
    return fail(ErrorKind::Other, error);
  }

  // One launch at a time: the gate is taken before the check of the table and
  // held until the watcher has entered the game.
  auto ticket = enter_launch_gate();
  if (!ticket || running_game_count(get_launch_state()) > 0) return fail(ErrorKind::Other, "当前游戏已启动");

  log::info(kTarget, "当前登录用户: {}", mask_name(user->account));

  const std::string path = snapshot_app_context().games_dir + "/" + name + "/" + name + ".exe";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log_and_report(kTarget, "应用文件不存在: " + path);
    return fail(ErrorKind::Other, "应用文件不存在");
  }

  LauncherArgs args;
  args.login_data = get_logged_in_user();
  args.ext_args = std::move(ext_args);
  args.pid = platform::current_process_id();
  // The token travels on the game's command line (the game signs in with it)
  // and is never logged.
  auto argument = json::write(args);
  if (!argument) {
    // A text of the record that is not UTF-8: the game is not started with an
    // empty argument in its place.
    log_and_report(kTarget, "启动参数无法写成JSON: 登录数据或附加参数含有非UTF-8文本");
    return fail(ErrorKind::Other, translate("launch_fail"));
  }

  auto child = platform::start_detached(path, {*argument});
  if (!child) {
    log_and_report(kTarget, "应用启动失败: " + child.error().text);
    return fail(ErrorKind::Other, translate("launch_fail"));
  }
  log::info(kTarget, "应用启动成功, pid: {}", child->pid());

  apply_launch_window_policy(window);
  return Started{std::move(*child), std::move(*ticket)};
}

// The restart pipe's server (the first time in the process) and the game's watcher.
void follow_game(const shell::AppHandle& app, Started started, std::string name) {
  if (!RESTART_SERVER_STARTED.exchange(true)) {
    log::info(kTarget, "启动命名管道服务器: {}", kRestartPipeName);
    auto server = run_restart_pipe_server(app);
    rt::spawn(std::move(server));
  }
  auto watcher = watch_game_process(app, std::move(started.child), std::move(name), std::move(started.ticket));
  rt::spawn(std::move(watcher));
}

}  // namespace

rt::Task<Outcome<std::string>> launch_game(shell::Window window, std::string name,
                                           std::vector<std::string> ext_args) {
  auto started = start_game(window, name, std::move(ext_args));
  if (!started) co_return std::unexpected(started.error());
  auto stopping = stop_qr_polling();   // a QR sign-in that still polls
  co_await std::move(stopping);
  follow_game(window.app_handle(), std::move(*started), std::move(name));
  co_return std::string("launch success");
}

rt::Task<Outcome<std::string>> launch_game_by_id(shell::Window window, std::uint32_t game_id,
                                                 std::vector<std::string> ext_args) {
  auto name = game_name_for_id(game_id);
  co_return co_await launch_game(std::move(window), std::move(name), std::move(ext_args));
}

rt::Task<Outcome<std::string>> launch_default_game(shell::Window window,
                                                   std::vector<std::string> ext_args) {
  auto name = snapshot_app_context().default_game_name;
  co_return co_await launch_game(std::move(window), std::move(name), std::move(ext_args));
}

rt::Task<Outcome<std::string>> launch_app_body(shell::Window window) {
  co_return co_await launch_default_game(std::move(window), {});
}

}  // namespace launcher
