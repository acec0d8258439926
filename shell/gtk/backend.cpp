// The GTK backend's event loop: start-up (windows, then the setup hook), the
// work queue that other threads post to, exit, and WebDriver automation.
#include "shell/common/internal.hpp"
#include "shell/gtk/gtk_internal.hpp"

#include <cstdio>

namespace shell::gtk {

void warn(std::string_view text) { detail::warn("shell::gtk", text); }

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

GtkBackend::~GtkBackend() {
  if (loop_) g_main_loop_unref(loop_);
}

bool GtkBackend::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

bool GtkBackend::post(std::function<void()> work) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(work));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // g_idle_add_full is safe from any thread; it wakes the default context.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
  }
  return true;
}

// Runs what was posted up to now, in order. Work posted meanwhile waits for the
// next round, so that a busy poster cannot starve GTK's own sources.
gboolean GtkBackend::drain(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mutex_);
    if (self->queue_.empty() || self->ended_) {
      self->drain_scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    batch.swap(self->queue_);
  }
  for (auto& work : batch) {
    self->guard([&] { work(); });
    work = nullptr;  // releases what the work held, on this thread
  }
  std::lock_guard lock(self->queue_mutex_);
  if (self->queue_.empty() || self->ended_) {
    self->drain_scheduled_ = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void GtkBackend::fail(std::exception_ptr error) {
  if (!failure_) failure_ = error;
  quit_loop();
}

void GtkBackend::quit_loop() {
  exit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

void GtkBackend::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (on_loop_thread()) {
    quit_loop();
    return;
  }
  auto self = weak_from_this();
  post([self] {
    if (auto backend = self.lock()) backend->quit_loop();
  });
}

std::shared_ptr<detail::WindowImpl> GtkBackend::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_)
    if (w->alive() && w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<detail::WindowImpl>> GtkBackend::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<detail::WindowImpl>> out;
  for (auto& w : windows_)
    if (w->alive()) out.push_back(w);
  return out;
}

void GtkBackend::window_destroyed(const GtkWindowImpl* window) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
    last = windows_.empty();
  }
  // The application lives as long as one of its windows does.
  if (last && !ended_) quit_loop();
}

Outcome<std::shared_ptr<detail::TrayImpl>> GtkBackend::create_tray(detail::AppCore& core, const TrayOptions& options) {
  // GDBus objects are registered from the GTK thread, where their calls arrive.
  if (!on_loop_thread()) return launcher::fail(ErrorKind::Other, "a tray icon is built on the event-loop thread");
  if (options.icon.rgba.size() != std::size_t(options.icon.width) * options.icon.height * 4)
    return launcher::fail(ErrorKind::Other, "the tray icon's pixels do not match its size");
  return make_status_notifier(*this, core, options, std::to_string(next_tray_++));
}

// ---------------------------------------------------------------------------
// Start-up and the loop
// ---------------------------------------------------------------------------

void GtkBackend::create_windows() {
  const auto& config = core_->config();
  bool first = true;
  for (const auto& wc : config.windows) {
    if (!wc.create) continue;
    auto window = std::make_shared<GtkWindowImpl>(*this, wc);
    window->app = core_->shared_from_this();
    // Automation drives the main (first) view: it must be built for it.
    bool automated = config.automation && first;
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window);
    }
    if (first) main_window_ = window;
    window->create(context_, automated);
    first = false;
  }
}

gboolean GtkBackend::start(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  self->guard([&] {
    self->create_windows();
    auto result = self->core_->run_setup(*self->app_);
    if (!result) {
      self->setup_error_ = result.error();
      self->quit_loop();
    }
  });
  return G_SOURCE_REMOVE;
}

Outcome<int> GtkBackend::run(detail::AppCore& core, App& app) {
  loop_thread_ = std::this_thread::get_id();
  core_ = &core;
  app_ = &app;
  const auto& config = core.config();

  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // No loop will run: refuse later posts instead of leaving their waiters.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_mutex_);
      ended_ = true;
      finished_ = true;
      dropped.swap(queue_);
    }
    return launcher::fail(ErrorKind::Other, "cannot open the display");
  }

  context_ = webkit_web_context_get_default();
  register_page_scheme(context_, *this);
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  // The windows and the setup hook come once the loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::start, this, nullptr);
  if (!exit_requested_) g_main_loop_run(loop_);

  // The loop has ended: later posts are refused and queued work is dropped.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    finished_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();

  std::vector<std::shared_ptr<GtkWindowImpl>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    remaining = windows_;
  }
  for (auto& w : remaining) w->destroy_quietly();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  if (config.automation) g_signal_handlers_disconnect_by_data(context_, this);
  // Let GTK finish the destruction (unmap, requests to the web processes).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  core_ = nullptr;
  app_ = nullptr;

  if (failure_) std::rethrow_exception(failure_);
  if (setup_error_) return std::unexpected(*setup_error_);
  return exit_code_.load();
}

// ---------------------------------------------------------------------------
// Automation
// ---------------------------------------------------------------------------

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->core_) {
    const auto& config = self->core_->config();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.product_name.empty() ? "launcher" : config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
  }
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_automation_create_view), self);
}

// The session asks for a browsing context: it gets the main view, which was
// built for automation.
WebKitWebView* GtkBackend::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto main = self->main_window_.lock();
  if (!main || !main->alive() || !main->view()) {
    warn("automation asked for a browsing context, but the main window is gone");
    return nullptr;
  }
  return main->view();
}

}  // namespace shell::gtk
