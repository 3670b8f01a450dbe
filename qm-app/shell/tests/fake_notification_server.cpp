/*
 * A notification server for tests on the session bus. The constructor starts a BusService whose
 * setup registers the object on the service's own thread and hands it the raw State pointer, so
 * `on_method` runs on that thread and appends each Notify as a Note under the State's mutex. The
 * test thread reads those Notes through `notes()` under the same lock. `click` emits the two
 * signals on the service's connection. The destructor ends the service before the State goes away.
 */
#include "qm-app/shell/tests/fake_notification_server.hpp"

#include <gio/gio.h>

#include <mutex>

#include "qm-app/shell/tests/bus_service.hpp"

namespace qm_app::testing {

namespace {

constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";

}  // namespace

// Shared by the test thread and the service thread; `mutex` guards `notes` and `next_id`.
struct FakeNotificationServer::State {
  mutable std::mutex mutex;
  std::vector<Note> notes;
  // Ids start at 1, so a Notify whose replaces argument is 0 never gets 0 back.
  std::uint32_t next_id = 1;
  std::unique_ptr<BusService> service;
};

namespace {

// Runs on the service thread for every call to the registered object; `data` is the State pointer
// given at registration.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeNotificationServer::State*>(data);
  std::string name = method;
  if (name == "Notify") {
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings borrow from `params` and stay valid only during this call, so they are
    // copied into the Note. "as" hands back an iterator and "@a{sv}" a reference, and both must be
    // released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    FakeNotificationServer::Note note;
    note.app = app;
    note.summary = summary;
    note.body = body;
    const char* action;
    while (g_variant_iter_next(actions, "&s", &action)) note.actions.push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(state->mutex);
      // A nonzero replaces id is reused as is, and the counter stays put. For example, two fresh
      // Notify calls get 1 and 2, and a later call replacing 5 answers 5, leaving the next fresh
      // id at 3.
      note.id = replaces ? replaces : state->next_id++;
      state->notes.push_back(note);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", note.id));
  } else if (name == "GetCapabilities") {
    // The null entry ends the array that "^as" reads.
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    // Accepted with an empty reply; no Note is removed.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // Any method not handled above gets a D-Bus error instead of a silent reply.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
  }
}

}  // namespace

FakeNotificationServer::FakeNotificationServer() : state_(std::make_shared<State>()) {
  state_->service = std::make_unique<BusService>(interface_name, [state = state_.get()](GDBusConnection* connection) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // No property handlers, so the object only answers methods.
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    // The XML declares one interface, so `interfaces[0]` is the notifications interface.
    g_dbus_connection_register_object(connection, object_path, node->interfaces[0], &vtable, state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  });
}

FakeNotificationServer::~FakeNotificationServer() { state_->service.reset(); }

bool FakeNotificationServer::ready() const { return state_->service->owned(); }

std::vector<FakeNotificationServer::Note> FakeNotificationServer::notes() const {
  std::lock_guard lock(state_->mutex);
  return state_->notes;
}

void FakeNotificationServer::click(std::uint32_t id) {
  // Uses the service's connection, so the signals come from the name the server owns.
  GDBusConnection* connection = state_->service->connection();
  // A null destination broadcasts the signal. ActionInvoked with "default" comes first, then
  // NotificationClosed for the same id, which is the order a body click produces.
  g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name, "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name, "NotificationClosed",
                                g_variant_new("(uu)", id, 2u), nullptr);
  // Flushes so both signals have left before `click` returns and the test starts pumping for their
  // effect.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

}  // namespace qm_app::testing
