// The handles that the core holds: windows, the application, channels, trays.
#include "shell/common/internal.hpp"

namespace shell {

// ---------------------------------------------------------------------------
// Scripts that carry events and channel messages to the page
// ---------------------------------------------------------------------------
namespace detail {

std::string script_json(const Json& value) {
  // The library's default error handler throws on invalid UTF-8; with the replace handler the
  // script can still be built from such text.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 may stand raw only inside JSON strings, where an escape
  // means the same; older script engines refuse them raw.
  for (std::size_t at = 0; (at = text.find("\xE2\x80", at)) != std::string::npos;) {
    // Other characters share the first two bytes, so the third decides: E2 80 A8 is escaped, while
    // E2 80 94, a dash, stays as it is. The size test keeps that read inside the text.
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      // The escape is chosen while the arguments are evaluated, so the third byte is read before
      // replace overwrites it.
      text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      // Three bytes have become six characters, and the search goes on behind them.
      at += 6;
    } else {
      at += 2;
    }
  }
  return text;
}

// Builds the JSON text {"ok":...,"value":...}. OrderedJson keeps the keys of `value` in the order
// they were inserted. The line separators are left raw here; answer_script escapes them when it
// wraps such a text.
std::string reply_text(bool ok, const OrderedJson& value) {
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = ok;
  reply["value"] = value;
  return reply.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The event name goes through script_json too, so quotes or backslashes in it cannot end the
// string literal early. Only the closing parenthesis is added here, so kDispatchCall has to open
// the argument list itself.
std::string dispatch_script(std::string_view event, const Json& payload) {
  return std::string(kDispatchCall) + script_json(Json(std::string(event))) + ", " + script_json(payload) + ")";
}

std::string channel_script(std::uint32_t id, const Json& message) {
  return std::string(kChannelCall) + std::to_string(id) + ", " + script_json(message) + ")";
}

// The reply is encoded a second time, as a string literal: {"ok":true} is written as
// "{\"ok\":true}". The page function therefore receives text and not an object.
std::string answer_script(std::string_view id, std::string_view reply) {
  return std::string(kAnswerCall) + script_json(Json(std::string(id))) + ", " + script_json(Json(std::string(reply))) +
         ")";
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------
using detail::on_loop;
using detail::WindowImpl;

std::string Window::label() const { return impl_ ? impl_->label() : std::string(); }

// The window holds its application weakly. Once the application has ended, lock() yields null and
// the handle behaves like an empty one.
AppHandle Window::app_handle() const { return impl_ ? AppHandle(impl_->app.lock()) : AppHandle(); }

Outcome<void> Window::set_title(const std::string& title) const {
  // This and the following window calls block until the loop thread has run the work, so a caller
  // on another thread must not hold a lock that the loop needs. on_loop tests alive() on the loop
  // thread, just before the work, so a window that went away while the work was queued gives an
  // error.
  return on_loop<void>(impl_, [title](WindowImpl& w) { return w.set_title(title); });
}
Outcome<std::string> Window::title() const {
  return on_loop<std::string>(impl_, [](WindowImpl& w) { return w.title(); });
}
Outcome<PhysicalPosition> Window::outer_position() const {
  return on_loop<PhysicalPosition>(impl_, [](WindowImpl& w) { return w.outer_position(); });
}
Outcome<PhysicalSize> Window::outer_size() const {
  return on_loop<PhysicalSize>(impl_, [](WindowImpl& w) { return w.outer_size(); });
}
Outcome<PhysicalPosition> Window::inner_position() const {
  return on_loop<PhysicalPosition>(impl_, [](WindowImpl& w) { return w.inner_position(); });
}
Outcome<PhysicalSize> Window::inner_size() const {
  return on_loop<PhysicalSize>(impl_, [](WindowImpl& w) { return w.inner_size(); });
}
Outcome<void> Window::set_size(PhysicalSize size) const {
  return on_loop<void>(impl_, [size](WindowImpl& w) { return w.set_size(size); });
}
Outcome<void> Window::set_position(PhysicalPosition position) const {
  return on_loop<void>(impl_, [position](WindowImpl& w) { return w.set_position(position); });
}
Outcome<std::optional<Monitor>> Window::primary_monitor() const {
  return on_loop<std::optional<Monitor>>(impl_, [](WindowImpl& w) { return w.primary_monitor(); });
}
Outcome<void> Window::minimize() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.minimize(); });
}
Outcome<void> Window::unminimize() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.unminimize(); });
}
Outcome<void> Window::show() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.show(); });
}
Outcome<void> Window::hide() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.hide(); });
}
Outcome<void> Window::set_focus() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.set_focus(); });
}
Outcome<bool> Window::is_visible() const {
  return on_loop<bool>(impl_, [](WindowImpl& w) { return w.is_visible(); });
}
Outcome<bool> Window::is_minimized() const {
  return on_loop<bool>(impl_, [](WindowImpl& w) { return w.is_minimized(); });
}
Outcome<bool> Window::is_resizable() const {
  return on_loop<bool>(impl_, [](WindowImpl& w) { return w.is_resizable(); });
}
Outcome<bool> Window::is_maximizable() const {
  return on_loop<bool>(impl_, [](WindowImpl& w) { return w.is_maximizable(); });
}
Outcome<void> Window::close() const {
  return on_loop<void>(impl_, [](WindowImpl& w) { return w.close(); });
}

Outcome<void> Window::show_page_notice(const PageNotice& notice) const {
  return on_loop<void>(impl_, [notice](WindowImpl& w) { return w.show_page_notice(notice); });
}

// The script is built on the calling thread, so `payload` need not outlive this call.
Outcome<void> Window::emit(std::string_view event, const Json& payload) const {
  return eval(detail::dispatch_script(event, payload));
}

// Unlike the calls above, this does not go through on_loop: the script is passed to the window
// from the calling thread, and a handle without a window is the only error found here.
Outcome<void> Window::eval(std::string script) const {
  if (!impl_) return fail(ErrorKind::Other, "no window");
  return impl_->post_script(std::move(script));
}

ResourceTable& Window::resources() const {
  if (impl_) return impl_->resources();
  // A handle without a window has nothing to keep; it gets an empty table of its own.
  thread_local ResourceTable none;
  return none;
}

// ---------------------------------------------------------------------------
// Channel and tray
// ---------------------------------------------------------------------------
Outcome<void> Channel::send(const Json& message) const {
  // The error names the channel because the caller may hold several; channel_script puts the same
  // number in front of the message.
  if (!window_.valid()) return fail(ErrorKind::Other, "channel " + std::to_string(id_) + " has no window");
  return window_.eval(detail::channel_script(id_, message));
}

std::string TrayIcon::id() const { return impl_ ? impl_->id() : std::string(); }

bool TrayIcon::shown() const { return impl_ && impl_->shown(); }

// ---------------------------------------------------------------------------
// AppHandle
// ---------------------------------------------------------------------------
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  // A window that is still listed but no longer alive counts as not found. It may also go away
  // after this test, which is why on_loop tests again before each piece of work.
  auto w = core_->backend().window(label);
  if (!w || !w->alive()) return std::nullopt;
  return Window(std::move(w));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  for (auto& w : core_->backend().windows())
    if (w && w->alive()) out.emplace_back(std::move(w));
  return out;
}

// Sends one event to the windows alive at this moment. An application without windows gives
// success, since there is nothing that could fail.
Outcome<void> AppHandle::emit(std::string_view event, const Json& payload) const {
  if (!core_) return fail(ErrorKind::Other, "no application");
  // Encoded once, outside the loop, and reused for each window.
  const std::string script = detail::dispatch_script(event, payload);
  Outcome<void> result;
  for (auto& w : windows()) {
    auto r = w.eval(script);
    // Only the first error is kept, and the loop goes on: if the second of three windows fails,
    // the third still gets the event and the caller gets the second one's error.
    if (!r && result) result = std::unexpected(r.error());
  }
  return result;
}

void AppHandle::exit(int code) const {
  if (!core_) return;
  core_->backend().exit(code);
}

void AppHandle::restart() const {
  if (!core_) return;
  // Set before the exit request, so that the wish to restart is already recorded when the loop
  // starts to end.
  core_->restart_requested = true;
  core_->backend().exit(0);
}

// On the loop thread the work runs at once, before this returns; from another thread it is queued
// and the caller does not wait. Code that calls this must cope with both orders.
void AppHandle::run_on_main_thread(std::function<void()> work) const {
  if (!core_ || !work) return;
  if (core_->backend().on_loop_thread()) {
    work();
    return;
  }
  core_->backend().post(std::move(work));
}

bool AppHandle::on_main_thread() const { return core_ && core_->backend().on_loop_thread(); }

const Config& AppHandle::config() const {
  // The function returns a reference, so an empty handle needs a Config that outlives the call;
  // this static one serves them all.
  static const Config none;
  return core_ ? core_->config() : none;
}

std::optional<Icon> AppHandle::default_window_icon() const { return config().default_window_icon; }

Outcome<TrayIcon> AppHandle::create_tray(TrayOptions options) const {
  if (!core_) return fail(ErrorKind::Other, "no application");
  // The queued work holds its own reference to the core, so the core outlives the wait even if
  // this handle is destroyed.
  auto core = core_;
  auto build = [core, options = std::move(options)]() -> Outcome<TrayIcon> {
    auto impl = core->backend().create_tray(*core, options);
    if (!impl) return std::unexpected(impl.error());
    TrayIcon icon(std::move(*impl));
    // The icon is handed to the core as well as to the caller, on the loop thread and only after
    // the backend has created it.
    core->keep(icon);
    return icon;
  };
  return detail::run_on_loop<TrayIcon>(core->backend(), std::move(build), "tray icon: the event loop has ended");
}

}  // namespace shell
