#include "app/login/qr_login.hpp"

#include "app/login/command_log.hpp"
#include "app/login/events.hpp"
#include "app/login/login.hpp"
#include "app/login/records_json.hpp"
#include "app/login/request.hpp"
#include "app/login/storage.hpp"
#include "app/login/timing.hpp"
#include "app/report.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <atomic>

namespace launcher {
namespace {

constexpr const char kPollTarget[] = "launcher_lib::login::qr_login";
using Millis = std::chrono::milliseconds;

// One code request at a time: held by on_click_qr from its look at the running
// task to the stored handle of a new one.
class CodeGate {
 public:
  rt::Task<void> lock() {
    while (locked_.exchange(true)) co_await notify_.wait();
  }
  void unlock() {
    locked_.store(false);
    notify_.notify_one();
  }

 private:
  std::atomic<bool> locked_{false};
  rt::Notify notify_;
};

CodeGate& code_gate() {
  static auto* gate = new CodeGate();
  return *gate;
}

std::atomic<std::uint64_t> g_next_task{1};

// Empties the slot when it still holds this task's handle.
void clear_own_slot(std::uint64_t task) {
  auto ctx = lock_app_context();
  if (ctx->qr_poll && ctx->qr_poll->task == task) ctx->qr_poll.reset();
}

// Asks the running task to poll at once. True when it took the request (it
// answers on the reply channel when it reads the message).
rt::Task<bool> ask_running_task(const QrPollHandle& handle) {
  auto [taken_tx, taken_rx] = rt::make_channel<bool>();
  if (!handle.sender.send(QrPollMessage{QrPollMessage::Kind::PollNow, std::move(taken_tx)})) co_return false;
  auto taken = co_await taken_rx.recv();
  co_return taken.has_value();
}

rt::Task<ApiResponse<QrData>> request_qr_code() {
  auto request = signed_account_request<QrData>("/user-center/api/v1/scan/qr", {{"fingerprint", qr_fingerprint()}},
                                                LoginKind::User);
  co_return co_await std::move(request);
}

rt::Task<ApiResponse<QrDataStatus>> request_qr_status(std::string code) {
  auto request = signed_account_request<QrDataStatus>("/user-center/api/v1/scan/login", {{"code", std::move(code)}},
                                                      LoginKind::User, /*verbose=*/false);
  co_return co_await std::move(request);
}

// What one poll step ended with: a message (or the closed channel), or the
// status request's envelope.
struct StepOutcome {
  std::optional<QrPollMessage> message;
  bool channel_closed = false;
  std::optional<ApiResponse<QrDataStatus>> reply;
};

// Waits `delay` and asks about `code`, while listening to the channel; the
// first to finish ends the step and the other is abandoned. A message that
// arrived in the same moment as the reply is handed back for the next step.
rt::Task<StepOutcome> poll_qr_status_step(const std::string& code, Millis delay, rt::Receiver<QrPollMessage>& rx) {
  StepOutcome out;
  auto listen = [&]() -> rt::Task<void> {
    auto m = co_await rx.recv();
    if (m) {
      out.message = std::move(*m);
    } else {
      out.channel_closed = true;
    }
  };
  auto ask = [&]() -> rt::Task<void> {
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    auto request = request_qr_status(code);
    out.reply = co_await std::move(request);
  };
  auto listening = listen();
  auto asking = ask();
  (void)co_await rt::first_of(std::move(listening), std::move(asking));
  co_return out;
}

}  // namespace

std::string describe_qr_account(const std::optional<UserLoginData>& user) {
  if (!user) return "None";
  auto q = [](const std::string& s) { return text::debug_quote(s); };
  auto hidden = [](const std::string& s) { return s.empty() ? std::string("\"\"") : std::string("\"***\""); };
  const UserLoginData& u = *user;
  return fmt::format(
      "Some(UserLoginData {{ account: {}, alias: {}, is_cert: {}, type: {}, mobile: {}, bind_phone: {}, birth_date: {}, "
      "is_adult: {}, online_time: {}, age: {}, left_play_time: {}, new_game_user: {}, new_game_user_regtime: {}, "
      "is_bind_mobile: {} }})",
      q(mask_name(u.account)), q(mask_name(u.alias)), q(u.is_cert), q(u.type), q(mask_sensitive(u.mobile)),
      q(mask_sensitive(u.bind_phone)), hidden(u.birth_date), u.is_adult, u.online_time, u.age, u.left_play_time,
      u.new_game_user, u.new_game_user_regtime, u.is_bind_mobile);
}

// g++ 12 mistakes the run time's frame allocator for a mismatched delete in
// this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<void> run_qr_polling_task(QrData data, rt::Receiver<QrPollMessage> receiver, std::uint64_t task) {
  const AccountTimes times = account_times();
  const std::string code = data.code;
  Millis delay = times.qr_first_poll;
  std::optional<QrPollMessage> carried;
  for (bool running = true; running;) {
    StepOutcome step;
    if (carried) {
      step.message = std::move(carried);
      carried.reset();
    } else {
      auto polling = poll_qr_status_step(code, delay, receiver);
      step = co_await std::move(polling);
      if (step.reply && step.message) carried = std::move(step.message);
    }

    if (!step.reply) {
      if (step.channel_closed) {
        // Nobody can reach this task any more: it ends rather than listen to
        // a channel that answers at once.
        break;
      }
      auto& m = *step.message;
      if (m.kind == QrPollMessage::Kind::Stop) {
        log::info(kPollTarget, "收到结束查询二维码指令");
        emit_qr_status(QrDataStatus{});
        break;
      }
      (void)m.taken.send(true);
      delay = Millis(0);
      continue;
    }

    auto& reply = *step.reply;
    if (reply.code != 200) {
      log_and_report(kPollTarget, fmt::format("查询二维码状态失败 {}, {}", reply.code, logged_text(reply.msg)));
      break;
    }
    if (!reply.data) {
      log_and_report(kPollTarget, fmt::format("二维码查询数据异常 {}, {}", reply.code, logged_text(reply.msg)));
      break;
    }
    QrDataStatus status = std::move(*reply.data);
    switch (status.status) {
      case 1:
        emit_qr_status(status);
        delay = times.qr_poll_interval;
        break;
      case 2:
        log::info(kPollTarget, "已扫码,待确认登录...");
        emit_qr_status(status);
        delay = times.qr_poll_interval;
        break;
      case 3:
        log::info(kPollTarget, "已登录,返回登录信息 {}", describe_qr_account(status.user_info));
        if (status.user_info) {
          store_user_info(*status.user_info);
        } else {
          log_and_report(kPollTarget, "登录信息错误,没有二维码登录数据");
          status.status = 0;
        }
        emit_qr_status(status);
        running = false;
        break;
      default:
        log::info(kPollTarget, "二维码已过期,停止查询");
        emit_qr_status(status);
        running = false;
        break;
    }
  }
  log::info(kPollTarget, "二维码登录查询任务结束");
  clear_own_slot(task);
  // Dropping the receiving end drops what is still queued; a poll-now waiting
  // for its answer then learns that this code is no longer polled.
  carried.reset();
  { auto dropped = std::move(receiver); }
}
#pragma GCC diagnostic pop

rt::Task<Outcome<shell::Json>> on_click_qr(CommandArgs) {
  log::info(kCommandTarget, "QrLogin button clicked");
  if (get_logged_in_user()) {
    auto logout = logout_user();
    (void)co_await std::move(logout);
  }

  co_await code_gate().lock();
  struct Unlock {
    ~Unlock() { code_gate().unlock(); }
  } unlock;

  if (auto running = qr_poll_sender()) {
    auto asking = ask_running_task(*running);
    if (co_await std::move(asking)) co_return shell::Json(to_json_text(running->data));
    log::info(kCommandTarget, "当前任务状态可能已结束 :sending on a closed channel");
  }

  auto request = request_qr_code();
  auto reply = co_await std::move(request);
  if (reply.code != 200 || !reply.data) {
    log::error(kCommandTarget, "query qrcode failed: {}", logged_text(reply.msg));
    co_return fail(ErrorKind::Other, std::move(reply.msg));
  }
  log::info(kCommandTarget, "query qrcode successful");
  QrData data = std::move(*reply.data);
  auto [sender, receiver] = rt::make_channel<QrPollMessage>();
  const std::uint64_t task = g_next_task.fetch_add(1);
  set_qr_poll_state(QrPollHandle{data, std::move(sender), task});
  rt::spawn(run_qr_polling_task(data, std::move(receiver), task));
  co_return shell::Json(to_json_text(data));
}

rt::Task<Outcome<shell::Json>> stop_qr_request(CommandArgs) {
  auto stopping = stop_qr_polling();
  co_await std::move(stopping);
  co_return shell::Json(nullptr);
}

}  // namespace launcher
