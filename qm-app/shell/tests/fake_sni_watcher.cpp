/*
 * A StatusNotifierWatcher for tests, serving on its BusService thread. `on_method` records which
 * item registered: its bus name and object path, or nothing when the watcher refuses. `on_signal`
 * records every item and menu signal by name. The public readers go through `State::call`, which
 * makes a blocking call to the registered item from the caller's thread. `property` wraps
 * Properties.Get, and `entries` reads the dbusmenu layout into ids and display texts. `menu`,
 * `click`, `activate` and `secondary_activate` are built on those. All mutable fields are shared
 * with the service thread under `mutex`.
 */
#include "qm-app/shell/tests/fake_sni_watcher.hpp"

#include <gio/gio.h>

#include <mutex>

#include "qm-app/shell/tests/bus_service.hpp"

namespace qm_app::testing {

namespace {

constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

}  // namespace

struct FakeSniWatcher::State {
  mutable std::mutex mutex;
  bool refuse = false;
  // Empty until a registration is accepted; while empty, every call to the item answers null.
  std::optional<std::string> bus_name;
  // The default path of an item that registers by bus name.
  std::string path = "/StatusNotifierItem";
  int registrations = 0;
  std::vector<std::string> signals;
  std::unique_ptr<BusService> service;

  // Calls the item (or its menu) and answers the reply, or null.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type) const {
    // The name is copied under the lock and the lock is dropped before the blocking call, so the
    // service thread can still take the mutex while the item answers.
    std::string name;
    {
      std::lock_guard lock(mutex);
      if (!bus_name) {
        // `args` comes straight from `g_variant_new` and is still floating. Sinking and then
        // dropping it frees it, because no call will consume it.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
      }
      name = *bus_name;
    }
    // Blocks for up to 10000 ms. A failed call, or a reply that does not match `reply_type`, gives
    // null because the error is discarded.
    return g_dbus_connection_call_sync(service->connection(), name.c_str(), path, interface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       10000, nullptr, nullptr);
  }

  GVariant* property(const char* name) const {
    std::string item_path;
    {
      std::lock_guard lock(mutex);
      item_path = path;
    }
    // Properties.Get takes the item interface and the property name and answers the value boxed in
    // a variant.
    GVariant* reply = call(item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", item_interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // "(v)" hands back a new reference to the inner value, which the caller must unref.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string menu_path() const {
    GVariant* menu = property("Menu");
    if (!menu) return {};
    // The "Menu" property is an object path, and `g_variant_get_string` reads object paths as well
    // as strings.
    std::string out = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return out;
  }

  // The menu's top entries: id and label as `menu()` gives it.
  std::vector<std::pair<std::int32_t, std::string>> entries() const {
    std::vector<std::pair<std::int32_t, std::string>> out;
    const std::string path = menu_path();
    if (path.empty()) return out;
    const char* none[] = {nullptr};
    // GetLayout from the root (id 0) at any depth, with an empty property filter. Only the root's
    // direct children are read below.
    GVariant* reply = call(path.c_str(), menu_interface, "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                           "(u(ia{sv}av))");
    if (!reply) return out;
    // The reply's second member is the root layout (ia{sv}av), whose third member holds the
    // children, each boxed in a variant.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* type = nullptr;
      const char* label = nullptr;
      gboolean enabled = TRUE;
      // A missing key leaves its default: no type, no label, and enabled TRUE.
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      // A separator shows as "-" whatever its label. A disabled entry labelled "Not now" becomes
      // "Not now(off)", and a disabled separator becomes "-(off)".
      std::string text = type && std::string_view(type) == "separator" ? "-" : (label ? label : "");
      if (!enabled) text += "(off)";
      out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  bool call_item(const char* method) const {
    std::string item_path;
    {
      std::lock_guard lock(mutex);
      item_path = path;
    }
    GVariant* reply = call(item_path.c_str(), item_interface, method, g_variant_new("(ii)", 0, 0), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
};

namespace {

// `sender` is the caller's unique name, which is needed when the item registers by object path.
void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeSniWatcher::State*>(data);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(state->mutex);
      // Counted before the refuse check, so refused registrations count too.
      ++state->registrations;
      if (!state->refuse) {
        // The service is a bus name, or the object path of an item on the caller's connection.
        if (service[0] == '/') {
          state->bus_name = sender;
          state->path = service;
        } else {
          state->bus_name = service;
          state->path = "/StatusNotifierItem";
        }
      }
    }
    // A refusing watcher answers with an AccessDenied error and records nothing but the count.
    if (state->refuse)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
  }
}

// The two fixed properties are answered first. Any other name, which here means
// RegisteredStatusNotifierItems, gets the list of registered items.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                      gpointer data) {
  auto* state = static_cast<FakeSniWatcher::State*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  std::lock_guard lock(state->mutex);
  std::vector<const char*> items;
  if (state->bus_name) items.push_back(state->bus_name->c_str());
  // The list holds zero or one name, because a later registration replaces the earlier one.
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

// Runs on the service thread for each item or menu signal, from any sender, and keeps only the
// signal's name in arrival order.
void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer data) {
  auto* state = static_cast<FakeSniWatcher::State*>(data);
  std::lock_guard lock(state->mutex);
  state->signals.emplace_back(signal);
}

}  // namespace

FakeSniWatcher::FakeSniWatcher(bool refuse) : state_(std::make_shared<State>()) {
  state_->refuse = refuse;
  // The lambda holds the raw State pointer; the destructor ends the service while `state_` still
  // owns the State.
  state_->service = std::make_unique<BusService>(watcher_name, [state = state_.get()](GDBusConnection* connection) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, state,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Every signal of an item or a menu, from whoever sends it (the test has one item on its bus).
    for (const char* interface : {item_interface, menu_interface})
      g_dbus_connection_signal_subscribe(connection, nullptr, interface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, state, nullptr);
  });
}

FakeSniWatcher::~FakeSniWatcher() { state_->service.reset(); }

bool FakeSniWatcher::ready() const { return state_->service->owned(); }

std::optional<std::string> FakeSniWatcher::item() const {
  std::lock_guard lock(state_->mutex);
  return state_->bus_name;
}

int FakeSniWatcher::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

std::vector<std::string> FakeSniWatcher::signals() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals;
}

std::optional<std::string> FakeSniWatcher::string_property(const std::string& name) const {
  GVariant* value = state_->property(name.c_str());
  if (!value) return std::nullopt;
  std::optional<std::string> out;
  // Only string and object-path values count; a readable property of another type still gives
  // none.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::optional<std::string> FakeSniWatcher::tooltip_text() const {
  GVariant* value = state_->property("ToolTip");
  if (!value) return std::nullopt;
  std::optional<std::string> out;
  // Anything but the four-member tooltip struct gives none. The fourth member is the text reported
  // here.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const char* text = nullptr;
    g_variant_get_child(value, 3, "&s", &text);
    out = text;
  }
  g_variant_unref(value);
  return out;
}

// "IconPixmap" is an array of (width, height, bytes) entries. A 64 by 64 image, for example,
// reports {64, 64, 16384}.
std::vector<std::vector<std::int64_t>> FakeSniWatcher::icon_sizes() const {
  std::vector<std::vector<std::int64_t>> out;
  GVariant* value = state_->property("IconPixmap");
  if (!value) return out;
  for (gsize i = 0; i < g_variant_n_children(value); ++i) {
    GVariant* pixmap = g_variant_get_child_value(value, i);
    gint32 width = 0, height = 0;
    g_variant_get_child(pixmap, 0, "i", &width);
    g_variant_get_child(pixmap, 1, "i", &height);
    GVariant* bytes = g_variant_get_child_value(pixmap, 2);
    out.push_back({width, height, static_cast<std::int64_t>(g_variant_n_children(bytes))});
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
  }
  g_variant_unref(value);
  return out;
}

std::vector<std::string> FakeSniWatcher::menu() const {
  std::vector<std::string> out;
  for (auto& [id, label] : state_->entries()) out.push_back(label);
  return out;
}

// Matches on the text as `menu()` shows it, "(off)" and doubled underscores included, and the
// first match wins. The menu path is read again for the Event call, which sends id, "clicked", an
// int32 0 and a zero timestamp.
bool FakeSniWatcher::click(const std::string& label) const {
  for (auto& [id, text] : state_->entries()) {
    if (text != label) continue;
    GVariant* reply = state_->call(state_->menu_path().c_str(), menu_interface, "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

// Activate and SecondaryActivate both send the position (0, 0); true means the item answered
// without an error.
bool FakeSniWatcher::activate() const { return state_->call_item("Activate"); }

bool FakeSniWatcher::secondary_activate() const { return state_->call_item("SecondaryActivate"); }

}  // namespace qm_app::testing
