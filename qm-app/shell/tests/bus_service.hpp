#pragma once
// A service of the test's own on the session bus, on a thread of its own with its own main loop: a private
// connection, the objects `setup` registers on it (on that thread, so their calls are served there), and a
// well-known name owned without queueing.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm_app::testing {

class BusService {
 public:
  BusService(std::string name, std::function<void(GDBusConnection* connection)> setup);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the name is this service's.
  bool owned() const;
  // The connection (null when the bus could not be reached).
  GDBusConnection* connection() const { return connection_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace qm_app::testing
