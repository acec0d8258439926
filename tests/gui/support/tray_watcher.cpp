// A fake tray host: org.kde.StatusNotifierWatcher on the session bus, served on
// a thread of its own.
#include "support/gui.hpp"

#include <gio/gio.h>

namespace gui {

namespace {

// Plays the tray host that a program registers its icon with, and lets a test look at that icon. A
// private bus connection exports the watcher object described here; its calls are handled on a
// separate thread, which records items under a mutex and wakes wait_item. The test then uses a
// recorded bus name to read the item's properties or call its methods, with blocking calls from
// its own thread. Teardown ends and joins that thread before it takes the object and the
// connection apart.
constexpr const char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The value of a property of the tray item at `bus_name` (the caller drops its
// reference), or the error text of the call.
std::expected<GVariant*, std::string> get_item_property(GDBusConnection* bus, const std::string& bus_name,
                                                        const std::string& property) {
  GError* error = nullptr;
  // Blocks for up to 5000 milliseconds. The call takes over the floating arguments, so they are
  // not released here; a reply of a type other than (v) comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no reply";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  GVariant* value = nullptr;
  // Unpacking "v" gives a reference of its own, so the value outlives the reply that is released
  // next.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

// Shared between the test's thread and the serving thread, which hold plain pointers to it. It
// lives on the heap, so its address stays the same until the destructor has joined the thread. The
// mutex guards items, whose pairs are the service text as registered and the caller's unique bus
// name.
struct FakeTrayWatcher::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> items;
};

// Each early return leaves the later members null and the thread unstarted, which is what the
// destructor checks for.
FakeTrayWatcher::FakeTrayWatcher() : state_(std::make_unique<State>()) {
  if (!have_session_bus()) return;
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return;
  }
  // A connection of its own, not the shared one from g_bus_get, can be closed at the end without
  // affecting other users of the bus in this process. The message-bus flag makes GLib say Hello to
  // the daemon, which assigns the unique name.
  state_->bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!state_->bus) {
    g_clear_error(&error);
    return;
  }
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(state_->bus, FALSE);

  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // Method calls are dispatched in the thread-default context at registration.
  g_main_context_push_thread_default(state_->context);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* state = static_cast<State*>(data);
        // Registering a host is simply acknowledged; an item is recorded first, so it is visible
        // by the time its program gets the answer.
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const char* service = nullptr;
          // "&s" lends a pointer into parameters, which is good only during this call;
          // emplace_back makes the copy.
          g_variant_get(parameters, "(&s)", &service);
          std::lock_guard lock(state->mutex);
          state->items.emplace_back(service, sender ? sender : "");
          state->changed.notify_all();
        }
        // A null value stands for an empty reply, as neither method has output arguments. This
        // call also takes over the invocation.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer data) -> GVariant* {
        auto* state = static_cast<State*>(data);
        std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // The third readable property in the XML is what is left here: the list of registered
        // items. With no items the builder still yields an empty array, because its type is given
        // up front.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(state->mutex);
        for (auto& [service, sender] : state->items) g_variant_builder_add(&b, "s", service.c_str());
        return g_variant_builder_end(&b);
      },
      nullptr,
      {}};
  // The state is passed as user data without a destroy function, so ownership stays with the
  // watcher. A result of 0 means that the registration failed, and the destructor then skips the
  // unregistering.
  state_->registration = g_dbus_connection_register_object(state_->bus, "/StatusNotifierWatcher",
                                                           node->interfaces[0], &vtable, state_.get(), nullptr, nullptr);
  // The registration keeps its own reference to the interface description, so the parsed XML can
  // go.
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(state_->context);

  // The name is requested after the object is exported, so a program that sees the name finds the
  // object behind it. Flag 4 of RequestName means do not queue: if another tray host holds the
  // name, the answer is not 1 and owned_ becomes false.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    owned_ = result == 1;   // primary owner
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Calls that arrived since the registration wait in the context and are handled once the loop
  // runs. The loop's context is made this thread's default while it runs.
  state_->thread = std::thread([state = state_.get()] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
}

FakeTrayWatcher::~FakeTrayWatcher() {
  if (state_->loop) {
    g_main_loop_quit(state_->loop);
    // g_main_loop_quit from another thread needs the loop's context woken.
    g_main_context_wakeup(state_->context);
  }
  // After the join no callback runs on that thread any more, so the object, the connection and the
  // context can be released without a lock.
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->bus) {
    if (state_->registration) g_dbus_connection_unregister_object(state_->bus, state_->registration);
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
  if (state_->loop) g_main_loop_unref(state_->loop);
  if (state_->context) g_main_context_unref(state_->context);
}

// An item that registered before this call is found at once, since the condition is tested before
// the first wait. The prefix is compared with the registered service text, not with the sender;
// when several match, the earliest registration wins.
std::optional<std::pair<std::string, std::string>> FakeTrayWatcher::wait_item(const std::string& prefix,
                                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<std::pair<std::string, std::string>> found;
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& item : state_->items)
      if (item.first.starts_with(prefix)) {
        found = item;
        return true;
      }
    return false;
  });
  return found;
}

std::expected<std::string, std::string> FakeTrayWatcher::item_property(const std::string& bus_name,
                                                                       const std::string& property) {
  auto value = get_item_property(state_->bus, bus_name, property);
  if (!value) return std::unexpected(value.error());
  // The answer is GVariant text without type annotations, so strings keep their quotes: a status
  // of Active comes back as 'Active', quotes included.
  char* text = g_variant_print(*value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(*value);
  return out;
}

// Unpacks the item's array of (width, height, bytes) in the order it was sent. The bytes are
// copied as they are, and their number is not compared with the size.
std::expected<std::vector<std::tuple<int, int, std::vector<std::uint8_t>>>, std::string> FakeTrayWatcher::item_pixmaps(
    const std::string& bus_name) {
  auto property = get_item_property(state_->bus, bus_name, "IconPixmap");
  if (!property) return std::unexpected(property.error());
  GVariant* value = *property;
  std::vector<std::tuple<int, int, std::vector<std::uint8_t>>> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out a new reference on every round, which is why the loop body releases it.
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    // The pointer leads into bytes, so the data has to be copied before the release. The 1 is the
    // size of one element.
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    out.emplace_back(w, h, std::vector<std::uint8_t>(data, data + n));
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return out;
}

// Suits methods that take two integers, such as Activate with a screen position. It waits for the
// reply, so success means that the item's program has answered; whatever the reply holds is
// dropped.
std::expected<void, std::string> FakeTrayWatcher::call_item(const std::string& bus_name, const std::string& method,
                                                            int x, int y) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state_->bus, bus_name.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method.c_str(),
                                                g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no reply";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace gui
