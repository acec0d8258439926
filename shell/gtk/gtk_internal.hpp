// Internals of the GTK backend, shared by its source files only.
#pragma once

#include "shell/gtk/gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell::gtk {

class GtkBackend;

// A warning of the GTK shell, to standard error and the launcher's log.
void warn(std::string_view text);

// True when `uri` lies on the embedded page's origin ("launcher://localhost/...").
bool is_local_uri(std::string_view uri);

// Registers the page-file scheme on `context` (secure, CORS-enabled).
void register_page_scheme(WebKitWebContext* context, GtkBackend& backend);

// One GtkWindow with its WebKitWebView.
class GtkWindowImpl final : public detail::WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackend& backend, WindowConfig config);
  ~GtkWindowImpl() override;

  // Builds the native window and its web view and loads the page. GTK thread.
  void create(WebKitWebContext* context, bool controlled_by_automation);
  // Destroys the native window without reporting events (at the end of the loop).
  void destroy_quietly();

  WebKitWebView* view() const { return view_; }
  GtkWindow* native() const { return window_; }

  std::string label() const override { return config_.label; }
  bool alive() const override { return alive_.load(); }

  Outcome<void> set_title(const std::string& title) override;
  Outcome<std::string> title() override;
  Outcome<PhysicalPosition> outer_position() override;
  Outcome<PhysicalSize> outer_size() override;
  Outcome<PhysicalPosition> inner_position() override;
  Outcome<PhysicalSize> inner_size() override;
  Outcome<void> set_size(PhysicalSize size) override;
  Outcome<void> set_position(PhysicalPosition position) override;
  Outcome<std::optional<Monitor>> primary_monitor() override;
  Outcome<void> minimize() override;
  Outcome<void> unminimize() override;
  Outcome<void> show() override;
  Outcome<void> hide() override;
  Outcome<void> set_focus() override;
  Outcome<bool> is_visible() override;
  Outcome<bool> is_minimized() override;
  Outcome<bool> is_resizable() override;
  Outcome<bool> is_maximizable() override;
  Outcome<void> close() override;
  Outcome<void> show_page_notice(const PageNotice& notice) override;
  Outcome<void> post_script(std::string script) override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_notice_reload(GtkButton*, gpointer self);
  static void on_notice_quit(GtkButton*, gpointer self);

  Outcome<void> check() const;
  int scale() const;
  GdkRectangle frame();
  void fixed_size_hints(int width, int height);
  void configured_hints();
  void deliver(WindowEvent& event);
  void handle_message(JSCValue* value);
  void load_page();
  void page_ended();
  void build_notice();

  GtkBackend& backend_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkOverlay* overlay_ = nullptr;   // holds the web view, and the page notice over it
  // The page notice, built when first shown (widgets of the window).
  struct Notice {
    GtkWidget* box = nullptr;
    GtkLabel* title = nullptr;
    GtkLabel* text = nullptr;
    GtkButton* reload = nullptr;
    GtkButton* quit = nullptr;
  } notice_;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> alive_{false};
  bool quiet_ = false;            // no events while the backend tears down
  bool controlled_by_automation_ = false;
  // Handed to the bridge script of the top frame only: a page message that
  // carries it comes from the main frame (the web view's script messages say
  // nothing of their frame).
  std::string main_frame_token_;
  std::optional<PhysicalSize> last_size_;
  std::optional<PhysicalPosition> last_position_;
  int last_scale_ = 1;
  int extra_width_ = 0;    // what the decorations add to the client area, logical pixels
  int extra_height_ = 0;
  int offset_x_ = 0;       // where the client area starts in the frame
  int offset_y_ = 0;
  std::optional<GdkPoint> hidden_at_;   // the frame's position while the window is hidden
  // The page's loads after its web process ended, in a row, and the last one.
  int reloads_in_a_row_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
};

// The backend: the GTK main loop on the thread that calls `run`.
class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend() = default;
  ~GtkBackend() override;

  std::string name() const override { return "gtk"; }
  Outcome<int> run(detail::AppCore& core, App& app) override;
  bool post(std::function<void()> work) override;
  bool on_loop_thread() const override;
  void exit(int code) override;
  std::shared_ptr<detail::WindowImpl> window(std::string_view label) override;
  std::vector<std::shared_ptr<detail::WindowImpl>> windows() override;
  Outcome<std::shared_ptr<detail::TrayImpl>> create_tray(detail::AppCore& core, const TrayOptions& options) override;

  // The application core while `run` runs (GTK thread only).
  detail::AppCore* core() const { return core_; }
  // Runs a callback of GTK; an exception that escapes it ends the loop and is
  // thrown again by `run`, so that it reaches the launcher's panic handling.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr error);
  // True once the loop has ended: no event reaches the application any more.
  bool finished() const { return finished_.load(); }

  // Called by a window when GTK destroyed it; the loop ends after the last one.
  void window_destroyed(const GtkWindowImpl* window);

 private:
  static gboolean drain(gpointer self);
  static gboolean start(gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  void create_windows();
  void quit_loop();

  detail::AppCore* core_ = nullptr;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::exception_ptr failure_;
  std::optional<Error> setup_error_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;
  std::atomic<bool> finished_{false};

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  std::weak_ptr<GtkWindowImpl> main_window_;
  unsigned next_tray_ = 1;
};

// Builds a StatusNotifierItem on the session bus (GTK thread). Without a bus or a
// tray host it warns and answers a working icon that nobody shows.
std::shared_ptr<detail::TrayImpl> make_status_notifier(GtkBackend& backend, detail::AppCore& core,
                                                       const TrayOptions& options, std::string id);

}  // namespace shell::gtk
