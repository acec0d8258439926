// The tray icon: a StatusNotifierItem exported on the session bus and made known
// to the StatusNotifierWatcher (the tray host's registry). A left click arrives
// as Activate, a middle click as SecondaryActivate, a right click as ContextMenu.
#include "shell/gtk/gtk_internal.hpp"

#include <unistd.h>

namespace shell::gtk {

namespace {

// Puts an application icon in the desktop's tray over D-Bus and turns the host's calls into click
// events for a handler. make_status_notifier builds a StatusNotifier and starts it: start opens a
// bus connection, exports the object, claims a name and then watches for the tray host. Each time
// a host appears the item registers with it, and the asynchronous answer decides what shown
// reports. Hosts then read the icon and texts through on_get_property and send clicks through
// on_call. The D-Bus callbacks hold weak pointers, so they do nothing to an item that has been
// destroyed.
constexpr const char kItemPath[] = "/StatusNotifierItem";
constexpr const char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr const char kWatcherPath[] = "/StatusNotifierWatcher";

// The contract that GDBus checks calls against. A property or method added here also needs a
// branch in on_get_property or on_call.
constexpr const char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon as the item protocol carries it: ARGB32 in network byte order.
GVariant* icon_pixmap(const Icon& icon) {
  // The result is a full reference, not a floating one, because the caller keeps it and hands it
  // out repeatedly. An icon without pixels gives an empty array.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!icon.rgba.empty()) {
    std::vector<std::uint8_t> argb(icon.rgba.size());
    // Moves alpha from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. The bound i +
    // 3 skips an incomplete last pixel instead of reading past the end.
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // The array copies the bytes, so argb may go out of scope. The builder then consumes the
    // floating array through "@ay".
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", gint32(icon.width), gint32(icon.height), bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a floating value, which whoever it is passed to takes over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Must be owned by a shared_ptr before start is called, since start uses shared_from_this. That is
// why exporting is not done in the constructor.
class StatusNotifier final : public detail::TrayImpl, public std::enable_shared_from_this<StatusNotifier> {
 public:
  StatusNotifier(GtkBackend& backend, std::string id, std::string item_id, const TrayOptions& options)
      : backend_(backend),
        id_(std::move(id)),
        item_id_(std::move(item_id)),
        title_(options.title.value_or("")),
        tooltip_(options.tooltip.value_or("")),
        handler_(options.on_event),
        pixmap_(icon_pixmap(options.icon)) {}

  // Also runs after a start that stopped halfway, so each id is checked for zero. The watch and
  // the object go before the connection they belong to. Closing is right here because the
  // connection is private to this icon, and the bus releases its name with it.
  ~StatusNotifier() override {
    if (bus_) {
      if (watch_) g_bus_unwatch_name(watch_);
      if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
      g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (pixmap_) g_variant_unref(pixmap_);
  }

  std::string id() const override { return id_; }
  // False right after creation: it turns true only once the host's answer has been handled, and
  // false again when the host vanishes.
  bool shown() const override { return registered_.load(); }

  // Exports the item; every failure is a warning, the icon stays usable.
  void start() {
    // GLib wants this null at the start of each call. It stays so because each failure before the
    // last step returns at once.
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      warn(std::string("no session bus, the tray icon is not shown: ") + (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return;
    }
    // A connection of its own rather than the process's shared one, so each icon can export the
    // same object path. The message-bus flag makes GIO greet the bus and receive a unique name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
      warn(std::string("cannot reach the session bus, the tray icon is not shown: ") +
           (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return;
    }
    // Losing the session bus must not end the process.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) {
      warn(std::string("tray icon interface: ") + error->message);
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable vtable = {&StatusNotifier::on_call, &StatusNotifier::on_get_property, nullptr, {}};
    // A weak pointer on the heap, freed by the registration's destroy callback. A shared pointer
    // here would keep the item alive through its own registration, and the destructor that
    // unregisters it would not run.
    auto* weak = new std::weak_ptr<StatusNotifier>(shared_from_this());
    registration_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, weak,
        [](gpointer data) { delete static_cast<std::weak_ptr<StatusNotifier>*>(data); }, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
      warn(std::string("cannot export the tray icon: ") + error->message);
      g_error_free(error);
      return;
    }

    // A well-known name of the item protocol's form, so that hosts find it.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + id_;
    // Blocks the caller for at most five seconds.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned) {
      g_variant_unref(owned);
    } else {
      warn(std::string("cannot own the tray icon's bus name: ") + error->message);
      g_error_free(error);
      // The connection's unique name, of the form ":1.42", still lets the host reach the item, so
      // this failure does not stop the start.
      bus_name_ = g_dbus_connection_get_unique_name(bus_);
    }

    // Registers with the watcher now and whenever a tray host (re)starts.
    auto* watch_data = new std::weak_ptr<StatusNotifier>(shared_from_this());
    // Comes last on purpose: a host may read the item as soon as it is told of it, so the object
    // must be exported and bus_name_ settled by then. GLib also reports the initial state, calling
    // one of the two callbacks even if no watcher is running.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifier::on_watcher_appeared,
        &StatusNotifier::on_watcher_vanished, watch_data,
        [](gpointer data) { delete static_cast<std::weak_ptr<StatusNotifier>*>(data); });
  }

 private:
  static std::shared_ptr<StatusNotifier> self_of(gpointer data) {
    return static_cast<std::weak_ptr<StatusNotifier>*>(data)->lock();
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto self = self_of(data);
    if (!self) return;
    self->watcher_seen_ = true;
    // Asynchronous, so the main loop is not held up. The new weak pointer belongs to this one
    // call, and on_registered frees it.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, &StatusNotifier::on_registered, new std::weak_ptr<StatusNotifier>(self));
  }

  // The icon is shown once the tray host has taken its registration.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so the weak pointer is freed on each way out, also when the item is
    // gone.
    std::unique_ptr<std::weak_ptr<StatusNotifier>> weak(static_cast<std::weak_ptr<StatusNotifier>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    auto self = weak->lock();
    if (error) {
      warn(std::string("the tray host refused the tray icon: ") + error->message);
      g_error_free(error);
      if (self) self->registered_ = false;
      return;
    }
    if (self) self->registered_ = true;
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = self_of(data);
    if (self) self->registered_ = false;
    if (!self || self->warned_no_host_) return;
    // Set at the first disappearance, whether or not a warning follows. With no host at startup
    // there is one warning; if a host was seen and then quits, there is none, then or later.
    self->warned_no_host_ = true;
    if (!self->watcher_seen_) warn("no tray host on the session bus (no StatusNotifierWatcher), the tray icon is not shown");
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto self = self_of(data);
    std::string_view p = property;
    if (!self) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
      return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->item_id_.c_str());
    if (p == "Title") return g_variant_new_string(self->title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The icon is offered as pixels only, so the names are empty.
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    // GDBus drops one reference to a returned value that is not floating, so an extra one is taken
    // to keep pixmap_ alive for the next read.
    if (p == "IconPixmap") return g_variant_ref(self->pixmap_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The fields are icon name, pixmaps, title and description; the tooltip text goes in as the
    // title.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tooltip_.c_str(), "");
    // Tells hosts that a left click should arrive as Activate rather than open a menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = self_of(data);
    std::string_view m = method;
    // Answered before the handler runs, so a slow handler does not keep the host waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll must leave here: its arguments are an integer and a string, which the "(ii)" below
    // would not match.
    if (!self || m == "Scroll") return;
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // ContextMenu is the one method left for the last case. Activate at 100, 20 becomes Left Down
    // and then Left Up, both at that point.
    TrayEvent::Button button = m == "Activate"            ? TrayEvent::Button::Left
                               : m == "SecondaryActivate" ? TrayEvent::Button::Middle
                                                          : TrayEvent::Button::Right;
    // A host reports a finished click: it is delivered as the press and the release.
    for (auto state : {TrayEvent::ButtonState::Down, TrayEvent::ButtonState::Up}) {
      TrayEvent event;
      event.kind = TrayEvent::Kind::Click;
      event.button = button;
      event.state = state;
      event.id = self->id_;
      event.position = {x, y};
      // The call carries no icon rectangle, so the click point stands in for its position.
      event.rect_position = {x, y};
      self->deliver(event);
    }
  }

  // Drops the event when no handler was given or the backend has finished.
  void deliver(const TrayEvent& event) {
    if (!handler_ || backend_.finished()) return;
    TrayIcon icon(shared_from_this());
    backend_.guard([&] { handler_(icon, event); });
  }

  GtkBackend& backend_;
  std::string id_;
  std::string item_id_;
  std::string title_;
  std::string tooltip_;
  TrayEventHandler handler_;
  // An owned reference, built once in the constructor and released in the destructor.
  GVariant* pixmap_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Zero means not registered; the same holds for watch_.
  guint registration_ = 0;
  guint watch_ = 0;
  std::string bus_name_;
  bool watcher_seen_ = false;
  bool warned_no_host_ = false;
  // Atomic, unlike the flags above, because shown reads it outside the bus callbacks.
  std::atomic<bool> registered_{false};
};

}  // namespace

// Returns an item even if start failed; the caller learns of that through shown, not through an
// error. The item's Id is the configured identifier, else the product name, else "launcher", so it
// is not empty.
std::shared_ptr<detail::TrayImpl> make_status_notifier(GtkBackend& backend, detail::AppCore& core,
                                                       const TrayOptions& options, std::string id) {
  const auto& config = core.config();
  std::string item_id = !config.identifier.empty() ? config.identifier : config.product_name;
  if (item_id.empty()) item_id = "launcher";
  auto tray = std::make_shared<StatusNotifier>(backend, std::move(id), std::move(item_id), options);
  tray->start();
  return tray;
}

}  // namespace shell::gtk
