/*
 * Exports a tray icon over D-Bus as a StatusNotifierItem object, with a dbusmenu object for its
 * menu; both objects are served from one shared State. create fills the State and registers both
 * objects with vtables whose callbacks read and act on it. It then watches the watcher's bus name,
 * so the item registers each time a watcher appears. Property reads and menu calls are answered
 * from the State's title, icon, tooltip and entries. Activate, SecondaryActivate and menu clicks
 * reach the caller's on_icon and on_menu handlers. set_tooltip and set_item_text emit signals so
 * hosts reread the item, and the destructor cancels any pending registration call before
 * unregistering and releasing everything.
 */
#include "qm-app/shell/sni_tray.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "qm-core/log.hpp"

namespace qm_app {
namespace {

// Interface names used when emitting signals; they match the names in the XML below.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Object path of the watcher that RegisterStatusNotifierItem is sent to.
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Timeout in milliseconds for the calls to the watcher and to the bus daemon.
constexpr int watcher_patience_ms = 5000;

// Introspection data for the item. create parses it and registers its single interface with
// item_vtable, so item_property and item_method must answer every property and method listed here.
constexpr const char* item_xml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Introspection data for the menu, served by menu_method and menu_property. The layout type
// (ia{sv}av) nests each child as a variant of the same structure.
constexpr const char* menu_xml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// dbusmenu labels take "_" as the mark of a mnemonic; a literal one is doubled.
std::string menu_label(std::string_view text) {
  // For example "Save_As" becomes "Save__As", which carries a literal underscore and no mnemonic.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// An empty array of (width, height, bytes) images, used for the tooltip's icon field so the
// tooltip carries no image of its own.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Everything the bus callbacks need, passed to them as user data. It lives behind a unique_ptr
// owned by SniTray, so its address stays fixed while the objects are registered.
struct SniTray::State {
  GDBusConnection* bus = nullptr;
  std::string title;
  std::string item_id;
  Icon icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;  // the item with dbusmenu id n is menu[n - 1]; 0 is the root
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  Lost lost;
  // Layout revision reported by GetLayout; set_item_text raises it on each label change.
  guint32 revision = 1;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_object = 0;
  guint menu_object = 0;
  // Id of the name watch on the watcher, 0 until it is created; the destructor removes it only
  // when nonzero.
  guint watch = 0;
  // Cancelled by the destructor, so a registration call still in flight ends as cancelled and
  // leaves this State untouched.
  GCancellable* cancel = g_cancellable_new();

  // Valid ids run from 0, the root, to menu.size(): with three entries, ids 0 to 3 are valid and 4
  // is not.
  bool valid_id(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= menu.size(); }

  // The item's icon as a list of one image (width, height, ARGB bytes), or an empty list when
  // icon.argb is empty.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!icon.argb.empty()) {
      g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1));
    }
    return g_variant_builder_end(&b);
  }

  // One property of a menu entry (0: the root), or none.
  GVariant* entry_property(gint32 id, std::string_view name) const {
    // The root answers only children-display, with the value submenu; every other name gives none.
    if (id == 0) return name == "children-display" ? g_variant_new_string("submenu") : nullptr;
    // Callers check valid_id first; id n maps to menu[n - 1].
    const TrayMenuEntry& e = menu[static_cast<std::size_t>(id) - 1];
    // An entry with no id is treated as a separator too, which also keeps it from ever being
    // clicked.
    const bool separator = e.separator || e.id.empty();
    if (name == "visible") return g_variant_new_boolean(TRUE);
    // A separator reports only visible and type; label and enabled are not given for it.
    if (separator) return name == "type" ? g_variant_new_string("separator") : nullptr;
    if (name == "label") return g_variant_new_string(menu_label(e.text).c_str());
    if (name == "enabled") return g_variant_new_boolean(e.enabled);
    return nullptr;
  }

  // The entry's properties, all of them or those named.
  GVariant* entry_properties(gint32 id, const std::vector<std::string>& names) const {
    // With no names requested, every known property is tried; entry_property drops those that do
    // not apply, so a separator yields only type and visible.
    static const char* const all[] = {"children-display", "type", "label", "enabled", "visible"};
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](std::string_view name) {
      // The builder takes the floating value v, so it needs no unref here.
      if (GVariant* v = entry_property(id, name)) g_variant_builder_add(&b, "{sv}", std::string(name).c_str(), v);
    };
    if (names.empty()) {
      for (const char* n : all) add(n);
    } else {
      for (const auto& n : names) add(n);
    }
    return g_variant_builder_end(&b);
  }

  // Recursive. The root with a nonzero depth lists every entry, each with depth - 1; entries never
  // have children. A negative depth therefore includes the entries too, and depth 0 returns the
  // root alone.
  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= menu.size(); ++i)
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
    }
    // Passing &children ends that builder inside g_variant_new, so the children are consumed here.
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // Only a positive, valid id of an enabled entry that has an id and is not a separator reaches
  // on_menu; the root and separators are ignored.
  void clicked(gint32 id) {
    if (id <= 0 || !valid_id(id)) return;
    const TrayMenuEntry& e = menu[static_cast<std::size_t>(id) - 1];
    if (e.separator || e.id.empty() || !e.enabled) return;
    std::string chosen = e.id;  // the handler may change the menu
    if (on_menu) on_menu(chosen);
  }

  void emit(const char* path, const char* interface, const char* signal, GVariant* args) const {
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
  }

  void register_with_watcher();
};

namespace {

// The &s format borrows each string from the variant, so each one is copied before the caller
// releases the variant.
std::vector<std::string> strings_of(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  const char* s = nullptr;
  g_variant_iter_init(&it, as);
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// Every method first gets an empty reply. Then Activate becomes a left click and SecondaryActivate
// a middle click, both reported as a button going up.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string_view name = method;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // ContextMenu and Scroll: the host shows the exported menu itself, and scrolling means nothing here.
  if (name != "Activate" && name != "SecondaryActivate") return;
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.state = TrayIconEvent::ButtonState::Up;
  e.button = name == "Activate" ? TrayIconEvent::Button::Left : TrayIconEvent::Button::Middle;
  if (s->on_icon) s->on_icon(e);
}

// Serves every property of item_xml from the State. Status is always Active and IconName is empty,
// so the icon comes only from IconPixmap.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                        gpointer data) {
  const auto* s = static_cast<const SniTray::State*>(data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(s->item_id.c_str());
  if (name == "Title") return g_variant_new_string(s->title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") return s->pixmaps();
  // The tooltip is (icon name, icon images, title, text): no icon, the item's title as the heading
  // and the stored tooltip as the body.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), s->title.c_str(), s->tooltip.c_str());
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The path of the menu object registered in create.
  if (name == "Menu") return g_variant_new_object_path(std::string(sni_menu_path).c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// Dispatches the dbusmenu methods; each branch answers the invocation exactly once, with a value
// or an error, the unknown_item returns included.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string_view name = method;
  auto unknown_item = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // @as gives names as a new reference, released just below once the strings are copied.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    auto wanted = strings_of(names);
    g_variant_unref(names);
    // A parent that is not a valid id gets an InvalidArgs error and no layout.
    if (!s->valid_id(parent)) return unknown_item(parent);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", s->revision, s->layout(parent, depth, wanted)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    auto wanted = strings_of(names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // The returned pointer points into ids together with its element count, so every id is read
    // before ids is released.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      // Invalid ids are skipped rather than reported, so the answer may hold fewer entries than
      // were asked for.
      if (s->valid_id(list[i])) g_variant_builder_add(&b, "(i@a{sv})", list[i], s->entry_properties(list[i], wanted));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(params, "(i&s)", &id, &property);
    // Fails with InvalidArgs both for an unknown id and for a property the entry lacks, such as
    // label on a separator.
    GVariant* value = s->valid_id(id) ? s->entry_property(id, property) : nullptr;
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "No property %s of menu item %d", property, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // The data and timestamp arguments are not needed; passing null skips them.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!s->valid_id(id)) return unknown_item(id);
    const bool clicked = std::string_view(event) == "clicked";
    // The answer goes out before the entry acts: "Quit" ends the program, and an answer still queued then
    // would reach the panel as a vanished peer. (Answering frees the invocation.)
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    if (clicked) s->clicked(id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<gint32> clicks;
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 time = 0;
    // One pass collects both the invalid ids, which go back in idErrors, and the clicked ones,
    // which act only after the reply is flushed, as in Event.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &time)) {
      if (!s->valid_id(id)) g_variant_builder_add(&errors, "i", id);
      else if (std::string_view(event) == "clicked") clicks.push_back(id);
      // Each iteration hands out the v value as a new reference, released here.
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // Clicks run in the order sent; clicked rechecks each id against the current menu, so a
    // handler that changed the menu does not leave later ids pointing past its end.
    for (gint32 c : clicks) s->clicked(c);
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!s->valid_id(id)) return unknown_item(id);
    // Always answers false: the menu never asks for an update before it is shown, and label
    // changes arrive through set_item_text's signal.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i)
      if (!s->valid_id(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    g_variant_unref(ids);
    // No entry ever needs an update, so updatesNeeded is empty and only the invalid ids are
    // listed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
  }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                        gpointer) {
  const std::string_view name = property;
  // Reports dbusmenu version 3, text running left to right, normal status and no extra icon theme
  // path.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// Method and property callbacks for each object; the properties are read-only, so there is no
// setter.
const GDBusInterfaceVTable item_vtable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable menu_vtable = {menu_method, menu_property, nullptr, {}};

}  // namespace

// Asks the watcher to register this item under the connection's unique name. The call is
// asynchronous. Only a failure other than cancellation matters, and that failure passes its
// message to lost.
void SniTray::State::register_with_watcher() {
  const std::string watcher(sni_watcher_name);
  g_dbus_connection_call(
      bus, watcher.c_str(), watcher_path, watcher.c_str(), "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr, G_DBUS_CALL_FLAGS_NONE,
      watcher_patience_ms, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer) {
          g_variant_unref(answer);
          return;
        }
        // Cancelled: the tray is gone, and `data` with it.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* s = static_cast<State*>(data);
        std::string reason = error->message ? error->message : "no answer";
        g_error_free(error);
        // exchange clears lost before calling it, so a later failure, after the watcher reappears,
        // does not report again.
        if (Lost lost = std::exchange(s->lost, nullptr)) lost(std::move(reason));
      },
      this);
}

// Asks the bus daemon, synchronously, whether the watcher's name has an owner; any failure,
// including no answer within watcher_patience_ms, counts as absent.
bool sni_watcher_present(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", std::string(sni_watcher_name).c_str()),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, watcher_patience_ms,
                                                 nullptr, nullptr);
  if (!answer) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned != FALSE;
}

// Reorders each pixel from R, G, B and optional A into A, R, G, B, reading rows rowstride bytes
// apart and skipping any row padding; without alpha every pixel gets 255. Two opaque red RGBA
// pixels yield FF FF 00 00 FF FF 00 00.
std::vector<unsigned char> argb_from_rgba(const unsigned char* rgba, int width, int height, int rowstride,
                                          bool has_alpha) {
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const int step = has_alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    // The row offset is computed in ptrdiff_t, so y * rowstride is not limited to int.
    const unsigned char* p = rgba + static_cast<std::ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; ++x, p += step) {
      out.push_back(has_alpha ? p[3] : 255);
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(p[2]);
    }
  }
  return out;
}

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}

qm_core::Result<std::unique_ptr<SniTray>> SniTray::create(GDBusConnection* bus, std::string title, Icon icon,
                                                          const TrayIconRequest& request, Lost lost) {
  auto state = std::make_unique<State>();
  state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // The item id is the title in lower case: a title of "My Tray" gives "my tray".
  state->item_id = title;
  std::transform(state->item_id.begin(), state->item_id.end(), state->item_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  state->title = std::move(title);
  state->icon = std::move(icon);
  state->tooltip = request.tooltip;
  state->menu = request.menu;
  state->on_menu = request.on_menu;
  state->on_icon = request.on_icon;
  state->lost = std::move(lost);
  state->item_info = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  state->menu_info = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  // The tray owns `state` from here, so that every failure below releases what was made.
  std::unique_ptr<SniTray> tray(new SniTray(std::move(state)));
  State* s = tray->state_.get();
  // The parse results are checked only after the tray owns the state, so its destructor releases
  // whichever info was made.
  if (!s->item_info || !s->menu_info) return qm_core::fail("The tray's bus interfaces could not be read.");
  GError* error = nullptr;
  // The menu object is registered only when the item object succeeded, so error holds at most one
  // failure.
  s->item_object = g_dbus_connection_register_object(bus, std::string(sni_item_path).c_str(), s->item_info->interfaces[0],
                                                     &item_vtable, s, nullptr, &error);
  if (s->item_object)
    s->menu_object = g_dbus_connection_register_object(bus, std::string(sni_menu_path).c_str(),
                                                       s->menu_info->interfaces[0], &menu_vtable, s, nullptr, &error);
  if (!s->item_object || !s->menu_object) {
    std::string text = error && error->message ? error->message : "the bus refused the objects";
    if (error) g_error_free(error);
    return qm_core::fail("The tray icon could not be exported: " + text);
  }
  // The watcher registers the item now, and again whenever it comes back (a panel that restarts).
  s->watch = g_bus_watch_name_on_connection(
      bus, std::string(sni_watcher_name).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Runs for the first owner of the watcher's name and again for each new owner. No vanished
        // handler is given, so a panel going away needs no action.
        static_cast<State*>(data)->register_with_watcher();
      },
      nullptr, s, nullptr);
  return tray;
}

// Cancels first, so a registration reply arriving later sees the cancellation and leaves the State
// alone. It then removes the watch and both objects before freeing the info they were registered
// with and the bus reference taken in create.
SniTray::~SniTray() {
  State* s = state_.get();
  g_cancellable_cancel(s->cancel);
  if (s->watch) g_bus_unwatch_name(s->watch);
  if (s->menu_object) g_dbus_connection_unregister_object(s->bus, s->menu_object);
  if (s->item_object) g_dbus_connection_unregister_object(s->bus, s->item_object);
  if (s->item_info) g_dbus_node_info_unref(s->item_info);
  if (s->menu_info) g_dbus_node_info_unref(s->menu_info);
  g_object_unref(s->cancel);
  g_object_unref(s->bus);
}

void SniTray::set_tooltip(std::string text) {
  state_->tooltip = std::move(text);
  // Only signals NewToolTip; hosts read the new text through the ToolTip property.
  state_->emit(std::string(sni_item_path).c_str(), item_interface, "NewToolTip", nullptr);
}

// Finds an entry by its non-empty id; its dbusmenu id is its position plus one. Raises the
// revision and sends ItemsPropertiesUpdated with the new label and no removals. Returns false when
// no entry has that id.
bool SniTray::set_item_text(std::string_view id, std::string text) {
  auto& menu = state_->menu;
  auto it = std::find_if(menu.begin(), menu.end(), [&](const TrayMenuEntry& e) { return !e.id.empty() && e.id == id; });
  if (it == menu.end()) return false;
  it->text = std::move(text);
  ++state_->revision;
  const auto item = static_cast<gint32>(it - menu.begin()) + 1;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // Asking entry_properties for label alone gives the doubled-underscore form through menu_label.
  g_variant_builder_add(&updated, "(i@a{sv})", item, state_->entry_properties(item, {"label"}));
  state_->emit(std::string(sni_menu_path).c_str(), menu_interface, "ItemsPropertiesUpdated",
               g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  return true;
}

}  // namespace qm_app
