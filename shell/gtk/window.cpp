// One GtkWindow with its WebKitWebView: window requests in physical pixels,
// window events, the page bridge's message handler and the navigation policy.
#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "shell/gtk/gtk_internal.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace shell::gtk {

namespace {

constexpr const char kHandler[] = "launcher";

// A page whose web process ends is loaded again at most this many times in a
// row; a load counts in the row when the process ended within kReloadStreak
// of the load before it.
constexpr int kPageReloads = 3;
constexpr std::chrono::seconds kReloadStreak{60};

// 32 random hexadecimal digits; panics when the system has no random source.
std::string frame_token() {
  std::uint8_t bytes[16];
  if (!launcher::random_bytes(bytes)) throw std::runtime_error("no random source for the page bridge");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::unexpected<Error> gone() { return fail(ErrorKind::Other, "the window has been destroyed"); }

// An id of a page call as the page's bridge makes them: at most 64 letters,
// digits and "-" (an answer's script names it in quotes).
bool valid_call_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Icon valid_icon(const std::optional<Icon>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t(icon->width) * icon->height * 4)
    return {};
  return *icon;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, WindowConfig config)
    : backend_(backend), config_(std::move(config)) {}

GtkWindowImpl::~GtkWindowImpl() = default;

Outcome<void> GtkWindowImpl::check() const {
  if (!window_ || !alive_) return gone();
  return {};
}

int GtkWindowImpl::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1; }

// A window that is not resizable keeps its size through equal minimum and
// maximum hints; a size request moves both, so that the window can still be
// animated to any size while the user cannot resize it.
void GtkWindowImpl::fixed_size_hints(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = std::max(1, width);
  geometry.min_height = geometry.max_height = std::max(1, height);
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkWindowImpl::configured_hints() {
  GdkGeometry geometry{};
  int mask = 0;
  if (config_.min_width || config_.min_height) {
    geometry.min_width = static_cast<int>(config_.min_width.value_or(1));
    geometry.min_height = static_cast<int>(config_.min_height.value_or(1));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    geometry.max_width = static_cast<int>(config_.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config_.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window_, nullptr, &geometry, GdkWindowHints(mask));
}

void GtkWindowImpl::create(WebKitWebContext* context, bool controlled_by_automation) {
  controlled_by_automation_ = controlled_by_automation;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  alive_ = true;

  const int width = std::max(1, static_cast<int>(config_.width));
  const int height = std::max(1, static_cast<int>(config_.height));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, width, height);
  // GTK's own "resizable" would pin the window to its size request; the hints
  // below keep the size instead (see fixed_size_hints).
  gtk_window_set_resizable(window_, TRUE);
  if (config_.resizable)
    configured_hints();
  else
    fixed_size_hints(width, height);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_deletable(window_, config_.closable);
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config_.x && config_.y) gtk_window_move(window_, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
  if (!config_.focus) gtk_window_set_focus_on_map(window_, FALSE);

  if (auto core = app.lock()) {
    Icon icon = valid_icon(core->config().default_window_icon);
    if (!icon.rgba.empty()) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                    int(icon.height), int(icon.width) * 4);
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWindowImpl::on_scale), this);
  g_signal_connect(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWindowImpl::on_map), this);
  last_scale_ = scale();

  // The web view: its own content manager carries the bridge script and the
  // message handler.
  content_ = webkit_user_content_manager_new();
  if (auto core = app.lock()) {
    // The embedded page gets the bridge, in its top frame only; a page of any
    // other origin gets nothing. The bridge takes the main frame's token and
    // removes it before any script of the page runs.
    main_frame_token_ = frame_token();
    const std::string bridge = "Object.defineProperty(window, '__LAUNCHER_FRAME_TOKEN__', {value: '" +
                               main_frame_token_ + "', configurable: true});\n" + core->init_script();
    const std::string pattern = std::string(kOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content_, "script-message-received::launcher", G_CALLBACK(&GtkWindowImpl::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kHandler);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation",
                                       controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkWindowImpl::on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::on_web_process_terminated), this);
  // The view lies in an overlay, whose other child is the page notice once one is shown.
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(overlay_));
  // Keys go to the page from the start.
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  load_page();

  if (config_.visible) {
    if (config_.focus)
      gtk_window_present(window_);
    else
      gtk_widget_show(GTK_WIDGET(window_));
  }
}

void GtkWindowImpl::destroy_quietly() {
  quiet_ = true;
  if (window_ && alive_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

Outcome<void> GtkWindowImpl::set_title(const std::string& title) {
  if (auto ok = check(); !ok) return ok;
  gtk_window_set_title(window_, title.c_str());
  return {};
}

Outcome<std::string> GtkWindowImpl::title() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const char* t = gtk_window_get_title(window_);
  return std::string(t ? t : "");
}

// The frame's rectangle in logical pixels. A mapped window asks the X server (the
// window manager's frame included) and remembers what the decorations add; a
// hidden one is its own size plus the decorations last seen.
GdkRectangle GtkWindowImpl::frame() {
  GdkRectangle r{};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!hidden_at_ && gw && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    gdk_window_get_frame_extents(gw, &r);
    // The client size from the X server too: the cached one lags behind a
    // resize in progress, and the difference would count as decorations.
    int client_x = 0, client_y = 0, client_width = 0, client_height = 0;
    gdk_window_get_geometry(gw, &client_x, &client_y, &client_width, &client_height);
    extra_width_ = std::max(0, r.width - client_width);
    extra_height_ = std::max(0, r.height - client_height);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    offset_x_ = x - r.x;
    offset_y_ = y - r.y;
    return r;
  }
  if (hidden_at_) {
    r.x = hidden_at_->x;
    r.y = hidden_at_->y;
  } else {
    gtk_window_get_position(window_, &r.x, &r.y);
  }
  gtk_window_get_size(window_, &r.width, &r.height);
  r.width += extra_width_;
  r.height += extra_height_;
  return r;
}

Outcome<PhysicalPosition> GtkWindowImpl::outer_position() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const int s = scale();
  GdkRectangle r = frame();
  return PhysicalPosition{r.x * s, r.y * s};
}

Outcome<PhysicalSize> GtkWindowImpl::outer_size() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const int s = scale();
  GdkRectangle r = frame();
  return PhysicalSize{std::uint32_t(std::max(0, r.width * s)), std::uint32_t(std::max(0, r.height * s))};
}

Outcome<PhysicalPosition> GtkWindowImpl::inner_position() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const int s = scale();
  int x = 0, y = 0;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!hidden_at_ && gw && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    gdk_window_get_origin(gw, &x, &y);
  } else {
    GdkRectangle r = frame();
    x = r.x + offset_x_;
    y = r.y + offset_y_;
  }
  return PhysicalPosition{x * s, y * s};
}

Outcome<PhysicalSize> GtkWindowImpl::inner_size() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const int s = scale();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return PhysicalSize{std::uint32_t(std::max(0, w * s)), std::uint32_t(std::max(0, h * s))};
}

Outcome<void> GtkWindowImpl::set_size(PhysicalSize size) {
  if (auto ok = check(); !ok) return ok;
  const int s = scale();
  // The request is the outer size: take the decorations' share off.
  frame();
  const int w = int(std::max<long>(1, long(size.width / std::uint32_t(s)) - extra_width_));
  const int h = int(std::max<long>(1, long(size.height / std::uint32_t(s)) - extra_height_));
  if (!config_.resizable) fixed_size_hints(w, h);
  gtk_window_resize(window_, w, h);
  return {};
}

Outcome<void> GtkWindowImpl::set_position(PhysicalPosition position) {
  if (auto ok = check(); !ok) return ok;
  const int s = scale();
  // Gravity north-west: the position is the frame's top-left corner.
  gtk_window_move(window_, position.x / s, position.y / s);
  if (hidden_at_ || !gtk_widget_get_mapped(GTK_WIDGET(window_)))
    hidden_at_ = GdkPoint{position.x / s, position.y / s};
  return {};
}

Outcome<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>{};
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle bounds, work;
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model ? model : "";
  m.position = {bounds.x * s, bounds.y * s};
  m.size = {std::uint32_t(std::max(0, bounds.width * s)), std::uint32_t(std::max(0, bounds.height * s))};
  m.work_area_position = {work.x * s, work.y * s};
  m.work_area_size = {std::uint32_t(std::max(0, work.width * s)), std::uint32_t(std::max(0, work.height * s))};
  m.scale_factor = s;
  return std::optional<Monitor>(std::move(m));
}

Outcome<void> GtkWindowImpl::minimize() {
  if (auto ok = check(); !ok) return ok;
  gtk_window_iconify(window_);
  return {};
}

Outcome<void> GtkWindowImpl::unminimize() {
  if (auto ok = check(); !ok) return ok;
  gtk_window_deiconify(window_);
  return {};
}

// A window shown again comes back where it was hidden (a window manager would
// otherwise place it anew).
Outcome<void> GtkWindowImpl::show() {
  if (auto ok = check(); !ok) return ok;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_)) && hidden_at_)
    gtk_window_move(window_, hidden_at_->x, hidden_at_->y);
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Outcome<void> GtkWindowImpl::hide() {
  if (auto ok = check(); !ok) return ok;
  // Size and position requests that GTK still holds go out before the window
  // is hidden, so that they are neither lost nor left out of hidden_at_.
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_container_check_resize(GTK_CONTAINER(window_));
  if (!hidden_at_ && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle r = frame();
    hidden_at_ = GdkPoint{r.x, r.y};
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Outcome<void> GtkWindowImpl::set_focus() {
  if (auto ok = check(); !ok) return ok;
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(window_, time);
  return {};
}

Outcome<bool> GtkWindowImpl::is_visible() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return bool(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Outcome<bool> GtkWindowImpl::is_minimized() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

Outcome<bool> GtkWindowImpl::is_resizable() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return config_.resizable;
}

Outcome<bool> GtkWindowImpl::is_maximizable() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return config_.maximizable && config_.resizable;
}

Outcome<void> GtkWindowImpl::close() {
  if (auto ok = check(); !ok) return ok;
  // As the window manager's close button: the close request comes first.
  gtk_window_close(window_);
  return {};
}

// ---------------------------------------------------------------------------
// The page notice
// ---------------------------------------------------------------------------

namespace {

// The notice's look: an opaque field over the whole view (no picture of the
// page stays visible), the texts in a CJK face, two flat buttons.
constexpr const char kNoticeStyle[] = R"css(
.page-notice { background-color: #1f232b; color: #c9ced8; font-family: "Noto Sans CJK SC", "Noto Sans CJK", sans-serif; }
.page-notice-title { color: #ffffff; font-size: 26px; font-weight: bold; }
.page-notice-text { font-size: 15px; }
.page-notice-button { background-image: none; border: none; box-shadow: none; text-shadow: none; border-radius: 4px;
                      color: #ffffff; font-size: 15px; padding: 0 16px; }
.page-notice-reload { background-color: #2d7ff9; }
.page-notice-reload:hover { background-color: #4a91fa; }
.page-notice-quit { background-color: #3b414d; }
.page-notice-quit:hover { background-color: #4b5261; }
)css";

void styled(GtkWidget* widget, GtkCssProvider* style, std::initializer_list<const char*> classes) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  for (const char* name : classes) gtk_style_context_add_class(context, name);
}

}  // namespace

void GtkWindowImpl::build_notice() {
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kNoticeStyle, -1, nullptr);

  notice_.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_halign(notice_.box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(notice_.box, GTK_ALIGN_FILL);
  styled(notice_.box, style, {"page-notice"});

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(column, TRUE);
  gtk_box_pack_start(GTK_BOX(notice_.box), column, TRUE, TRUE, 0);

  notice_.title = GTK_LABEL(gtk_label_new(""));
  styled(GTK_WIDGET(notice_.title), style, {"page-notice-title"});
  notice_.text = GTK_LABEL(gtk_label_new(""));
  gtk_label_set_line_wrap(notice_.text, TRUE);
  gtk_label_set_max_width_chars(notice_.text, 36);
  gtk_label_set_justify(notice_.text, GTK_JUSTIFY_CENTER);
  styled(GTK_WIDGET(notice_.text), style, {"page-notice-text"});
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(notice_.title), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(notice_.text), FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(buttons, 12);
  notice_.reload = GTK_BUTTON(gtk_button_new_with_label(""));
  notice_.quit = GTK_BUTTON(gtk_button_new_with_label(""));
  for (auto [button, kind] : {std::pair{notice_.reload, "page-notice-reload"}, std::pair{notice_.quit, "page-notice-quit"}}) {
    gtk_widget_set_size_request(GTK_WIDGET(button), 180, 44);
    styled(GTK_WIDGET(button), style, {"page-notice-button", kind});
    gtk_box_pack_start(GTK_BOX(buttons), GTK_WIDGET(button), FALSE, FALSE, 0);
  }
  g_signal_connect(notice_.reload, "clicked", G_CALLBACK(&GtkWindowImpl::on_notice_reload), this);
  g_signal_connect(notice_.quit, "clicked", G_CALLBACK(&GtkWindowImpl::on_notice_quit), this);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

  gtk_overlay_add_overlay(overlay_, notice_.box);
  g_object_unref(style);
}

Outcome<void> GtkWindowImpl::show_page_notice(const PageNotice& notice) {
  if (auto ok = check(); !ok) return ok;
  if (!notice_.box) build_notice();
  gtk_label_set_text(notice_.title, notice.title.c_str());
  gtk_label_set_text(notice_.text, notice.text.c_str());
  gtk_button_set_label(notice_.reload, notice.reload_label.c_str());
  gtk_button_set_label(notice_.quit, notice.quit_label.c_str());
  gtk_widget_show_all(notice_.box);
  // Enter loads the page again; Tab reaches the other button.
  gtk_widget_grab_focus(GTK_WIDGET(notice_.reload));
  return {};
}

// The page is loaded again at the player's request, in a new web process when
// its own has ended; the reloads after an end start a new row.
void GtkWindowImpl::on_notice_reload(GtkButton*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->backend_.guard([&] {
    if (!self->alive_ || !self->view_) return;
    gtk_widget_hide(self->notice_.box);
    self->reloads_in_a_row_ = 0;
    self->last_reload_ = std::chrono::steady_clock::now();
    warn("window \"" + self->config_.label + "\" loads its page again at the player's request");
    self->load_page();
    gtk_widget_grab_focus(GTK_WIDGET(self->view_));
  });
}

void GtkWindowImpl::on_notice_quit(GtkButton*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->alive_) return;
  warn("window \"" + self->config_.label + "\": the player asks to end the application");
  WindowEvent event;
  event.kind = WindowEvent::Kind::QuitRequested;
  self->deliver(event);
}

Outcome<void> GtkWindowImpl::post_script(std::string script) {
  if (!alive_) return gone();
  // The backend's queue keeps posting order.
  std::weak_ptr<GtkWindowImpl> weak = shared_from_this();
  bool posted = backend_.post([weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self || !self->alive_ || !self->view_) return;
    // No callback: the script's result is never made into a value of this
    // process (a page without the bridge yet just fails the script).
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  if (!posted) return fail(ErrorKind::Other, "the event loop has ended");
  return {};
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void GtkWindowImpl::deliver(WindowEvent& event) {
  if (quiet_ || backend_.finished()) return;
  auto core = app.lock();
  if (!core) return;
  auto self = shared_from_this();
  backend_.guard([&] { core->window_event(self, event); });
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->quiet_) return FALSE;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  self->deliver(event);
  // TRUE keeps the window; FALSE lets GTK destroy it.
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto keep = self->shared_from_this();
  if (!self->alive_) return;
  self->alive_ = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  self->deliver(event);
  g_signal_handlers_disconnect_by_data(self->window_, self);
  if (self->content_) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    webkit_user_content_manager_unregister_script_message_handler(self->content_, kHandler);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->view_ = nullptr;
  for (GtkButton* button : {self->notice_.reload, self->notice_.quit})
    if (button) g_signal_handlers_disconnect_by_data(button, self);
  self->notice_ = {};
  self->overlay_ = nullptr;
  GtkWindow* window = self->window_;
  self->window_ = nullptr;
  g_object_unref(window);
  self->backend_.window_destroyed(self);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = true;
  self->deliver(event);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = false;
  self->deliver(event);
  return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEvent* e, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->alive_) return FALSE;
  const int s = self->scale();
  const auto* configure = reinterpret_cast<const GdkEventConfigure*>(e);
  PhysicalSize size{std::uint32_t(std::max(0, configure->width * s)), std::uint32_t(std::max(0, configure->height * s))};
  if (self->last_size_ != size) {
    self->last_size_ = size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = size;
    self->deliver(event);
  }
  if (!self->alive_) return FALSE;
  if (auto position = self->outer_position(); position && self->last_position_ != *position) {
    self->last_position_ = *position;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = *position;
    self->deliver(event);
  }
  return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const int s = self->scale();
  if (s == self->last_scale_) return;
  self->last_scale_ = s;
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = s;
  if (auto size = self->inner_size()) event.size = *size;
  self->deliver(event);
}

// Mapped again: the window manager knows the frame's place from now on.
gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->hidden_at_.reset();
  return FALSE;
}

void GtkWindowImpl::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // What the window manager offers in the title bar. GDK_FUNC_ALL with other
  // bits means "all but these".
  int excluded = 0;
  if (!self->config_.resizable) excluded |= GDK_FUNC_RESIZE;
  if (!self->config_.maximizable || !self->config_.resizable) excluded |= GDK_FUNC_MAXIMIZE;
  if (!self->config_.minimizable) excluded |= GDK_FUNC_MINIMIZE;
  if (!self->config_.closable) excluded |= GDK_FUNC_CLOSE;
  if (excluded) gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(GDK_FUNC_ALL | excluded));
}

// ---------------------------------------------------------------------------
// Web view
// ---------------------------------------------------------------------------

// Only the embedded page is shown: every navigation elsewhere, in any frame, is
// refused, and no page opens a window of its own.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_local_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A web view asks to close (a WebDriver session closing its browsing context):
// the window closes with it.
void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->controlled_by_automation_ && self->window_ && self->alive_) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

// The web process that showed the page ended (killed, or crashed): the page is
// loaded again in a new one, and builds its state again from the core. Not
// in a loop: a page whose process ends again within a minute of each of its
// loads is loaded again at most kPageReloads times in a row; then its log says
// so and its event tells the core, whose handler shows the page notice
// (show_page_notice) in place of the dead page's last picture.
void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  warn("the web process of window \"" + self->config_.label + "\" ended (" +
       (crashed ? std::string("crashed") : std::string("terminated")) + ")");
  self->backend_.guard([&] { self->page_ended(); });
}

void GtkWindowImpl::page_ended() {
  const auto now = std::chrono::steady_clock::now();
  if (!last_reload_ || now - *last_reload_ > kReloadStreak) reloads_in_a_row_ = 0;
  WindowEvent event;
  event.kind = WindowEvent::Kind::PageEnded;
  event.page_reloaded = reloads_in_a_row_ < kPageReloads && alive_ && view_;
  if (event.page_reloaded) {
    ++reloads_in_a_row_;
    last_reload_ = now;
    warn("window \"" + config_.label + "\" loads its page again (" + std::to_string(reloads_in_a_row_) + " of " +
         std::to_string(kPageReloads) + ")");
    load_page();
  } else {
    warn("window \"" + config_.label + "\" does not load its page again: its web process ended " +
         std::to_string(kPageReloads + 1) + " times, each within a minute of the page's load");
  }
  deliver(event);
}

void GtkWindowImpl::load_page() {
  std::string url = config_.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + url).c_str());
}

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->backend_.guard([&] { self->handle_message(message ? webkit_javascript_result_get_js_value(message) : nullptr); });
}

// One page call: the JSON text {id, frame, call}, `call` being the JSON text
// {cmd, args}. The value belongs to the web engine and lives for this signal
// only: its text is copied here and nothing of the engine's is kept. The
// answer goes back as a script that hands the bridge the JSON text
// {"ok": bool, "value": ...} under the call's id (detail::answer_script), in
// the same queue as the events, so the page gets both in the order they were
// sent.
void GtkWindowImpl::handle_message(JSCValue* value) {
  std::string text;
  if (value && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto envelope = launcher::json::parse_value(text);
  const Json* id = nullptr;
  if (envelope && envelope->is_object()) {
    auto it = envelope->find("id");
    if (it != envelope->end() && it->is_string() && valid_call_id(it->get<std::string>())) id = &*it;
  }
  if (!id) {
    warn("a message of the page of window \"" + config_.label + "\" without a call id was dropped");
    return;
  }
  // Only the top frame's bridge holds the token; an answer could only reach
  // the top frame, so a call from another frame is refused unanswered. Every
  // frame navigation off the embedded origin is refused as well.
  auto token = envelope->find("frame");
  const bool main_frame = token != envelope->end() && token->is_string() && !main_frame_token_.empty() &&
                          token->get<std::string>() == main_frame_token_;
  if (!main_frame) {
    warn("a page call of window \"" + config_.label + "\" that did not come from its top frame was refused");
    return;
  }

  std::weak_ptr<GtkWindowImpl> weak = shared_from_this();
  auto reply = [weak, id = id->get<std::string>()](bool ok, OrderedJson result) {
    if (auto self = weak.lock()) (void)self->post_script(detail::answer_script(id, detail::reply_text(ok, result)));
  };

  auto core = app.lock();
  if (!core || !alive_ || !view_ || backend_.finished()) return reply(false, OrderedJson("the window has been destroyed"));
  auto call_text = envelope->find("call");
  if (call_text == envelope->end() || !call_text->is_string()) return reply(false, OrderedJson("invalid page call"));
  // Nested too deep to copy or write back safely: refused like any other
  // message that is not a page call.
  auto parsed = launcher::json::parse_value(call_text->get<std::string>());
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return reply(false, OrderedJson("invalid page call"));
  Json& message = *parsed;

  detail::PageCall call;
  call.window_label = config_.label;
  call.webview_label = config_.label;
  call.main_frame = true;
  const char* uri = webkit_web_view_get_uri(view_);
  call.local_origin = uri && is_local_uri(uri);
  call.command = message["cmd"].get<std::string>();
  if (message.contains("args") && !message["args"].is_null()) call.args = std::move(message["args"]);
  call.reply = std::move(reply);
  core->dispatch(std::move(call));
}

}  // namespace shell::gtk
