#pragma once
// A desktop notification server of the test's own on the session bus (org.freedesktop.Notifications),
// serving on a thread of its own: it records each notification and can click one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm_app::testing {

class FakeNotificationServer {
 public:
  struct Note {
    std::uint32_t id = 0;
    std::string app;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label ...
  };

  // Owns the name on the session bus; `ready()` tells whether that worked.
  FakeNotificationServer();
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool ready() const;
  std::vector<Note> notes() const;
  // What a click on the notification's body sends: the action "default", then the close.
  void click(std::uint32_t id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm_app::testing
