#include "qm-win/rtkit.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace qm_win {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
// Each call waits at most this long for the service (it is started on demand the first time); the
// stream connection that asks for its thread waits for that.
constexpr int kCallTimeoutMs = 500;

// What the service grants, read once per connection.
struct Limits {
  std::int64_t max_priority = 0;
  std::int64_t max_usec = 0;
};

std::mutex g_mutex;
GDBusConnection* g_connection = nullptr;  // under g_mutex; a private one, so a lost bus never ends the process
std::string g_address;                    // under g_mutex: the bus it connects to
std::optional<Limits> g_limits;           // under g_mutex: the service's, with RLIMIT_RTTIME set to match

// A reference to the connection to the system bus, made anew when there is none, it was lost or the
// bus moved; null when there is no bus.
GDBusConnection* system_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  std::lock_guard lock(g_mutex);
  if (g_connection && (g_dbus_connection_is_closed(g_connection) || g_address != address)) {
    g_object_unref(g_connection);
    g_connection = nullptr;
    g_limits.reset();
  }
  if (!g_connection) {
    g_connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_address = address;
  }
  g_free(address);
  return g_connection ? static_cast<GDBusConnection*>(g_object_ref(g_connection)) : nullptr;
}

// One of the service's integer properties.
std::optional<std::int64_t> property(GDBusConnection* bus, const char* name) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kObject, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::int64_t> result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) result = g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) result = g_variant_get_int64(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

// The process's RLIMIT_RTTIME as set here; 0 until then. Read by the signal handler.
std::atomic<rlim_t> g_rttime_soft{0};
std::atomic<rlim_t> g_rttime_hard{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

// SIGXCPU: the running thread drops to normal scheduling. The kernel has just raised the process's soft
// limit by a second, above the hard one, so that the next thread to run too long would be killed at the
// hard limit without a warning: the soft limit is put back. Only system calls, and errno kept.
void drop_to_normal_scheduling(int) {
  const int saved_errno = errno;
  sched_param normal{};
  (void)sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  const rlimit limit{g_rttime_soft.load(std::memory_order_relaxed), g_rttime_hard.load(std::memory_order_relaxed)};
  if (limit.rlim_max != 0) (void)setrlimit(RLIMIT_RTTIME, &limit);
  errno = saved_errno;
}

// RealtimeKit grants only to a process whose real-time threads cannot run for longer than `max_usec`
// without sleeping. The kernel kills the process at the hard limit; at the soft limit, half of it, it
// sends SIGXCPU to the running thread, which then leaves real-time scheduling.
bool limit_realtime_cpu(std::int64_t max_usec) {
  if (max_usec <= 0) return false;
  const auto hard = static_cast<rlim_t>(max_usec);
  rlimit current{};
  if (getrlimit(RLIMIT_RTTIME, &current) != 0) return false;
  struct sigaction existing{};
  if (sigaction(SIGXCPU, nullptr, &existing) == 0 && existing.sa_handler == SIG_DFL) {
    struct sigaction on_limit{};
    on_limit.sa_handler = drop_to_normal_scheduling;
    sigemptyset(&on_limit.sa_mask);
    on_limit.sa_flags = SA_RESTART;
    (void)sigaction(SIGXCPU, &on_limit, nullptr);
  }
  const rlim_t ceiling = current.rlim_max == RLIM_INFINITY ? hard : std::min(current.rlim_max, hard);
  const rlimit next{ceiling / 2, ceiling};
  if (setrlimit(RLIMIT_RTTIME, &next) != 0) return false;
  g_rttime_soft.store(next.rlim_cur, std::memory_order_relaxed);
  g_rttime_hard.store(next.rlim_max, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool rtkit_make_thread_realtime(std::uint64_t thread_id, std::uint32_t priority) {
  GDBusConnection* bus = system_bus();
  if (!bus) return false;
  std::optional<Limits> limits;
  {
    std::lock_guard lock(g_mutex);
    limits = g_limits;
  }
  if (!limits) {
    const auto max_priority = property(bus, "MaxRealtimePriority");
    const auto max_usec = property(bus, "RTTimeUSecMax");
    if (max_priority && *max_priority >= 1 && max_usec && limit_realtime_cpu(*max_usec)) {
      limits = Limits{*max_priority, *max_usec};
      std::lock_guard lock(g_mutex);
      g_limits = limits;
    }
  }
  bool granted = false;
  if (limits) {
    const auto asked = static_cast<std::uint32_t>(std::min<std::int64_t>(priority, limits->max_priority));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kObject, kService, "MakeThreadRealtime",
        g_variant_new("(tu)", static_cast<guint64>(thread_id), static_cast<guint32>(asked)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
      granted = true;
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return granted;
}

}  // namespace qm_win
