/*
 * Runs a D-Bus service on a thread of its own. The thread makes its own main context and loop,
 * opens a private connection to the session bus, lets the caller's setup register on it, then asks
 * for the name without queueing. The constructor blocks until that attempt is done, so owned()
 * already gives the answer. The destructor quits the loop and joins; the thread then closes and
 * frees the connection.
 */
#include "qm-app/shell/tests/bus_service.hpp"

namespace qm_app::testing {

BusService::BusService(std::string name, std::function<void(GDBusConnection* connection)> setup) {
  thread_ = std::thread([this, name = std::move(name), setup = std::move(setup)] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bool owned = false;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (connection_) {
      // Setup runs before the name is requested, so its objects are in place once other clients
      // can find the name.
      setup(connection_);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Any other answer, or no reply at all, leaves owned false.
        owned = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      owned_ = owned;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  // Waiting for started_ means loop_ is set before the destructor can quit it.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return started_; });
}

BusService::~BusService() {
  g_main_loop_quit(loop_);
  thread_.join();
}

bool BusService::owned() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

}  // namespace qm_app::testing
