// Real-time scheduling through RealtimeKit where the kernel refuses the process: a stand-in service on a
// private system bus sees each request, grants it or refuses it.
#include "qm-win/rtkit.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "qm-core/log.hpp"
#include "qm-win/audio_layer.hpp"
#include "qm-win/realtime.hpp"

namespace qm_win {
namespace {

using namespace std::chrono_literals;

// A message bus of the system kind on a socket in a fresh temporary folder (short, as socket paths must
// be), named by DBUS_SYSTEM_BUS_ADDRESS while it lives.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    char name[] = "/tmp/qm-bus-XXXXXX";
    if (!mkdtemp(name)) return;
    folder_ = name;
    const std::filesystem::path folder = folder_;
    const auto socket = folder / "system_bus_socket";
    const auto config = folder / "system.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "</policy></busconfig>\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config.string()).c_str(), "--nofork", "--nopidfile",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    ready_ = std::filesystem::exists(socket);
  }
  ~PrivateSystemBus() {
    if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  bool ready() const { return ready_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> previous_;
};

// The stand-in RealtimeKit: answers its three properties and records each MakeThreadRealtime request;
// a granted request makes the thread round-robin real-time, as the service does.
class StandInRealtimeKit {
 public:
  struct Request {
    std::uint64_t thread;
    std::uint32_t priority;
  };
  StandInRealtimeKit(bool grant, std::int32_t max_priority) : grant_(grant), max_priority_(max_priority) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~StandInRealtimeKit() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // Whether the last granted request could be applied to the thread.
  bool applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.RealtimeKit1'>"
      "<method name='MakeThreadRealtime'><arg name='thread' type='t' direction='in'/>"
      "<arg name='priority' type='u' direction='in'/></method>"
      "<property name='MaxRealtimePriority' type='i' access='read'/>"
      "<property name='MinNiceLevel' type='i' access='read'/>"
      "<property name='RTTimeUSecMax' type='x' access='read'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInRealtimeKit*>(data);
    if (g_strcmp0(method, "MakeThreadRealtime") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    guint64 thread = 0;
    guint32 priority = 0;
    g_variant_get(parameters, "(tu)", &thread, &priority);
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(Request{thread, priority});
    }
    if (self->grant_) {
      // Applied where the test may (as root); the answer is the service's either way.
      sched_param rt{};
      rt.sched_priority = static_cast<int>(priority);
      const bool applied = sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &rt) == 0;
      {
        std::lock_guard lock(self->mutex_);
        self->applied_ = applied;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Operation not permitted");
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
    auto* self = static_cast<StandInRealtimeKit*>(data);
    if (g_strcmp0(name, "MaxRealtimePriority") == 0) return g_variant_new_int32(self->max_priority_);
    if (g_strcmp0(name, "MinNiceLevel") == 0) return g_variant_new_int32(-15);
    return g_variant_new_int64(200000);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    if (char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    bool owned = false;
    if (connection && node &&
        g_dbus_connection_register_object(connection, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection) {
      // Given back before the connection closes, so that the next stand-in can take the name at once.
      if (GVariant* released = g_dbus_connection_call_sync(
              connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
              g_variant_new("(s)", "org.freedesktop.RealtimeKit1"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
              nullptr, nullptr))
        g_variant_unref(released);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const bool grant_;
  const std::int32_t max_priority_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  bool applied_ = false;
  std::vector<Request> requests_;
};

// Makes the calling thread one the kernel refuses real-time scheduling, as a desktop user's: no
// CAP_SYS_NICE in effect (capabilities belong to the thread) and RLIMIT_RTPRIO 0 (set by the caller).
bool act_as_desktop_user() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  if (syscall(SYS_capset, &header, data) != 0) return false;
  sched_param rt{};
  rt.sched_priority = 1;
  return sched_setscheduler(0, SCHED_FIFO, &rt) != 0;
}

class RealtimeKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    getrlimit(RLIMIT_RTPRIO, &rtprio_);
    getrlimit(RLIMIT_RTTIME, &rttime_);
    const rlimit none{0, rtprio_.rlim_max};
    setrlimit(RLIMIT_RTPRIO, &none);
  }
  void TearDown() override {
    setrlimit(RLIMIT_RTPRIO, &rtprio_);
    setrlimit(RLIMIT_RTTIME, &rttime_);  // a test run as root gets it back; others keep the lower limit
  }
  rlimit rtprio_{};
  rlimit rttime_{};
};

TEST_F(RealtimeKitTest, AThreadTheKernelRefusesAsksRealtimeKitAndWarnsOnceWhenRefused) {
  layer::ScopedBackend none(nullptr);
  struct Case {
    const char* what;
    bool service;
    bool grant;
    std::int32_t max_priority;
    std::uint32_t asked_priority;  // what reaches the service
    bool realtime;
  };
  const Case cases[] = {
      {"granted", true, true, 20, 4, true},
      {"granted at the service's highest priority", true, true, 2, 2, true},
      {"refused", true, false, 20, 4, false},
      {"no service", false, false, 20, 0, false},
  };
  const std::string warning =
      "MMCSS registration (ProAudio) failed: Access is denied. (0x80070005); running at normal priority";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateSystemBus bus;  // each case a bus of its own: what the service grants is read once per bus
    ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
    std::optional<StandInRealtimeKit> service;
    if (c.service) {
      service.emplace(c.grant, c.max_priority);
      ASSERT_TRUE(service->owned());
    }
    qm_core::log::ScopedCapture capture;
    std::uint64_t thread_id = 0;
    bool refused_by_kernel = false, registered = false;
    int policy = -1;
    std::thread([&] {
      thread_id = static_cast<std::uint64_t>(gettid());
      refused_by_kernel = act_as_desktop_user();
      MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
      registered = guard.registered();
      policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    }).join();
    ASSERT_TRUE(refused_by_kernel);
    EXPECT_EQ(registered, c.realtime);
    if (!c.realtime || service->applied()) {
      EXPECT_EQ(policy, c.realtime ? SCHED_RR : SCHED_OTHER);
    }
    if (service) {
      const auto requests = service->requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].thread, thread_id);
      EXPECT_EQ(requests[0].priority, c.asked_priority);
      // The process's real-time CPU limit is within what the service allows.
      rlimit limit{};
      ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
      EXPECT_LE(limit.rlim_max, 200000u);
      EXPECT_LT(limit.rlim_cur, limit.rlim_max);
    }
    const auto lines = capture.sink().lines();
    if (c.realtime) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, qm_core::log::Level::Warn);
      EXPECT_EQ(lines[0].message, warning);
    }
  }
}

// A real-time thread granted through RealtimeKit that runs past the soft CPU limit without sleeping goes
// back to normal scheduling; the kernel does not end the process at the hard limit, neither the first
// time nor the next (the kernel raises the soft limit as it warns, which must not stay).
TEST_F(RealtimeKitTest, AThreadThatRunsTooLongWithoutSleepingDropsToNormalScheduling) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.ready());
  layer::ScopedBackend none(nullptr);
  StandInRealtimeKit service(true, 20);
  ASSERT_TRUE(service.owned());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first thread" : "second thread");
    int during = -1, after = -1;
    bool applied = false;
    std::thread([&] {
      ASSERT_TRUE(act_as_desktop_user());
      MmcssGuard guard = register_realtime_thread(MmcssTask::Audio);
      ASSERT_TRUE(guard.registered());
      applied = service.applied();
      if (!applied) return;
      during = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      // 400 ms of this thread's processor time without a pause: past the soft (100 ms) and hard (200 ms) limits.
      timespec start{}, now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 400);
      after = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    }).join();
    if (!applied) GTEST_SKIP() << "the stand-in may not make threads real-time here (not root)";
    EXPECT_EQ(during, SCHED_RR);
    EXPECT_EQ(after, SCHED_OTHER);
    // Still below the hard limit, so the next thread that runs too long is warned again, not killed.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, 100000u);
    ASSERT_EQ(limit.rlim_max, 200000u);
  }
}

// The process's threads ask at most the sound server's own priority: PulseAudio runs its threads
// round-robin at 5 and 4.
TEST_F(RealtimeKitTest, ThreadsAskNoMoreThanTheSoundServersPriority) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.ready());
  layer::ScopedBackend none(nullptr);
  StandInRealtimeKit service(true, 99);
  ASSERT_TRUE(service.owned());
  for (const MmcssTask task : {MmcssTask::ProAudio, MmcssTask::Audio}) {
    std::thread([&] {
      ASSERT_TRUE(act_as_desktop_user());
      MmcssGuard guard = register_realtime_thread(task);
      EXPECT_TRUE(guard.registered());
    }).join();
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].priority, 4u);
  EXPECT_EQ(requests[1].priority, 3u);
}

}  // namespace
}  // namespace qm_win
