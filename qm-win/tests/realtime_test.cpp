#include "qm-win/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"
#include "qm-win/testing/sim_backend.hpp"

namespace qm_win {
namespace {

using qm_core::log::Level;
using sim::Call;
using sim::Failure;
using Log = std::vector<std::string>;

class RealtimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  layer::ScopedBackend installed{sim};
  qm_core::log::ScopedCapture capture;
};

TEST_F(RealtimeTest, RegistersAndRevertsOnce) {
  struct Case {
    MmcssTask task;
    const char* name;
  };
  for (const Case& c : {Case{MmcssTask::ProAudio, "Pro Audio"}, Case{MmcssTask::Audio, "Audio"}}) {
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    MmcssGuard guard = register_realtime_thread(c.task);
    EXPECT_TRUE(guard.registered());
    EXPECT_EQ(fresh->realtime_log(),
              (Log{"SetThreadInformation 1 1 0", std::string("AvSetMmThreadCharacteristicsW ") + c.name}));
    MmcssGuard moved = std::move(guard);
    guard.drop();  // the moved-from guard reverts nothing
    moved.drop();
    moved.drop();
    EXPECT_FALSE(moved.registered());
    EXPECT_EQ(fresh->realtime_log().size(), 3u);
    EXPECT_EQ(fresh->realtime_log().back(), "AvRevertMmThreadCharacteristics");
  }
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(RealtimeTest, GuardRevertsWhenItGoesOutOfScope) {
  { MmcssGuard guard = register_realtime_thread(MmcssTask::Audio); }
  EXPECT_EQ(sim->realtime_log().back(), "AvRevertMmThreadCharacteristics");
  // A failing revert is ignored.
  sim->failures().set(Call::AvRevertMmThreadCharacteristics);
  { MmcssGuard guard = register_realtime_thread(MmcssTask::Audio); }
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(RealtimeTest, RefusedThreadThrottlingOptOutIsLoggedAtDebugAndRegistrationGoesOn) {
  sim->failures().set(Call::SetThreadPowerThrottling, {layer::E_UNEXPECTED, layer::ERROR_INVALID_PARAMETER});
  MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
  EXPECT_TRUE(guard.registered());
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Debug);
  EXPECT_EQ(lines[0].target, "qm_win::realtime");
  EXPECT_EQ(lines[0].message, "thread power throttling opt-out failed: The parameter is incorrect. (0x80070057)");
}

TEST_F(RealtimeTest, RefusedRegistrationIsLoggedAndGivesAnUnregisteredGuard) {
  struct Case {
    MmcssTask task;
    layer::TaskHandle handle;
    std::uint32_t last_error;
    const char* message;
  };
  for (const Case& c : {
           Case{MmcssTask::ProAudio, 0, layer::ERROR_ACCESS_DENIED,
                "MMCSS registration (ProAudio) failed: Access is denied. (0x80070005); running at normal priority"},
           Case{MmcssTask::Audio, layer::kInvalidHandle, 1552,
                "MMCSS registration (Audio) failed: 0x80070610; running at normal priority"},
       }) {
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    qm_core::log::ScopedCapture lines;
    fresh->failures().set(Call::AvSetMmThreadCharacteristics, {layer::E_UNEXPECTED, c.last_error, c.handle});
    {
      MmcssGuard guard = register_realtime_thread(c.task);
      EXPECT_FALSE(guard.registered());
    }
    // Dropping the unregistered guard called nothing.
    EXPECT_EQ(fresh->realtime_log().size(), 2u);
    ASSERT_EQ(lines.sink().lines().size(), 1u);
    EXPECT_EQ(lines.sink().lines()[0].level, Level::Warn);
    EXPECT_EQ(lines.sink().lines()[0].target, "qm_win::realtime");
    EXPECT_EQ(lines.sink().lines()[0].message, c.message);
  }
}

// A sink that holds every writer until it is opened.
class HeldSink final : public qm_core::log::Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const qm_core::log::Record& record) override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    messages_.emplace_back(record.message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::vector<std::string> messages_;
};

// An audio thread refused real time says so without waiting on the log: while the sink is held up (a
// file write, a rotation, another thread's record), the refused thread goes on to its audio at once.
TEST_F(RealtimeTest, ARefusedThreadDoesNotWaitOnTheLogsSink) {
  sim->failures().set(Call::AvSetMmThreadCharacteristics, {layer::E_UNEXPECTED, layer::ERROR_ACCESS_DENIED, 0});
  auto held = std::make_shared<HeldSink>();
  const auto previous = qm_core::log::set_sink(held);
  std::promise<bool> registered;
  auto done = registered.get_future();
  std::thread audio([&] {
    MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
    registered.set_value(guard.registered());
  });
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held->open();
  audio.join();
  qm_core::log::flush();
  qm_core::log::set_sink(previous);
  ASSERT_TRUE(returned) << "the refused thread waited for the log's sink";
  EXPECT_FALSE(done.get());
  // Written once the sink went on.
  EXPECT_EQ(held->messages(), std::vector<std::string>{"MMCSS registration (ProAudio) failed: Access is denied. "
                                                       "(0x80070005); running at normal priority"});
}

TEST_F(RealtimeTest, ProcessThrottlingOptOut) {
  struct Case {
    const char* what;
    std::vector<Failure> failures;
    Log calls;
    std::optional<std::string> error;
  };
  const Failure denied{layer::E_UNEXPECTED, layer::ERROR_ACCESS_DENIED, 0, 1};
  const Failure invalid{layer::E_UNEXPECTED, layer::ERROR_INVALID_PARAMETER, 0, 1};
  const std::vector<Case> cases = {
      {"accepted", {}, {"SetProcessInformation 1 5 0"}, std::nullopt},
      {"second record accepted",
       {denied},
       {"SetProcessInformation 1 5 0", "SetProcessInformation 1 1 0"},
       std::nullopt},
      {"both refused",
       {denied, invalid},
       {"SetProcessInformation 1 5 0", "SetProcessInformation 1 1 0"},
       "process power throttling opt-out failed: The parameter is incorrect. (0x80070057)"},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    for (const Failure& f : c.failures) fresh->failures().then(Call::SetProcessPowerThrottling, f);
    qm_core::Status status = opt_out_of_process_throttling();
    EXPECT_EQ(fresh->realtime_log(), c.calls) << c.what;
    if (c.error) {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status) << c.what;
    }
  }
  EXPECT_TRUE(capture.sink().lines().empty());
}

// Whether the kernel lets this process use real-time scheduling (tried on a scratch thread).
bool realtime_allowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param rt{};
    rt.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }).join();
  return allowed;
}

// Points RealtimeKit's requests at a system bus that does not exist for the life of the object, so that
// only the kernel's answer counts.
class NoSystemBus {
 public:
  NoSystemBus() {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-no-system-bus", 1);
  }
  ~NoSystemBus() {
    if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> previous_;
};

// Without a backend the Linux implementation runs: real-time scheduling where the kernel allows it,
// otherwise (and with no RealtimeKit to ask) the refusal is logged once, as the real-time settings'
// warning, and the thread goes on.
TEST(RealtimeLinux, RegistrationTakesRealTimeOrWarnsOnceWithoutABackend) {
  layer::ScopedBackend none(nullptr);
  NoSystemBus no_bus;
  qm_core::log::ScopedCapture capture;
  const bool allowed = realtime_allowed();
  {
    MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
    EXPECT_EQ(guard.registered(), allowed);
  }
  EXPECT_TRUE(opt_out_of_process_throttling());
  if (allowed) {
    EXPECT_TRUE(capture.sink().lines().empty());
  } else {
    const auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].message,
              "MMCSS registration (ProAudio) failed: Access is denied. (0x80070005); running at normal priority");
  }
}

// The scheduling policy of the calling thread as the kernel has it.
int own_policy() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

TEST(RealtimeLinux, RegistrationStaysWithTheRegisteredThread) {
  layer::ScopedBackend none(nullptr);
  NoSystemBus no_bus;
  int before = -1, registered = -1, child = -1, child_after = -1, after = -1;
  std::thread([&] {
    qm_core::guarded("realtime-test", [&] {
      before = own_policy();
      {
        MmcssGuard guard = register_realtime_thread(MmcssTask::ProAudio);
        registered = own_policy();
        // A thread started by a registered thread (a library's worker, say) runs at normal priority,
        // and returns to it after a registration of its own.
        std::thread([&] {
          qm_core::guarded("realtime-test-child", [&] {
            child = own_policy();
            { MmcssGuard own = register_realtime_thread(MmcssTask::Audio); }
            child_after = own_policy();
          });
        }).join();
      }
      after = own_policy();
    });
  }).join();
  if (registered != SCHED_FIFO) GTEST_SKIP() << "this process may not use real-time scheduling";
  EXPECT_EQ(child, before);
  EXPECT_EQ(child_after, before);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qm_win
