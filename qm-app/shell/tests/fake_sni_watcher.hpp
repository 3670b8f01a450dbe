#pragma once
// A StatusNotifierWatcher of the test's own on the session bus (org.kde.StatusNotifierWatcher), serving on a
// thread of its own, that plays the panel's part: it records the item that registers, reads the item's
// properties and its menu through dbusmenu, and activates the item or one of its menu entries.
//
// The calls to the item wait for its answer on the calling thread; a test whose item lives in its own
// process runs them on another thread while it turns its main loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm_app::testing {

class FakeSniWatcher {
 public:
  // Owns the name on the session bus; `ready()` tells whether that worked. A refusing watcher answers every
  // registration with an error.
  explicit FakeSniWatcher(bool refuse = false);
  ~FakeSniWatcher();
  FakeSniWatcher(const FakeSniWatcher&) = delete;
  FakeSniWatcher& operator=(const FakeSniWatcher&) = delete;

  bool ready() const;
  // The bus name of the registered item, once one registered.
  std::optional<std::string> item() const;
  int registrations() const;
  // The names of the item's and its menu's signals received so far, in order.
  std::vector<std::string> signals() const;

  // Properties of the item; none when it cannot be read.
  std::optional<std::string> string_property(const std::string& name) const;
  std::optional<std::string> tooltip_text() const;
  // Width, height and byte count of each pixmap of "IconPixmap".
  std::vector<std::vector<std::int64_t>> icon_sizes() const;

  // The labels of the menu from GetLayout, "-" for a separator, "(off)" appended to a disabled entry.
  std::vector<std::string> menu() const;
  // Sends "clicked" for the menu entry with the label; false when there is none or the item refused.
  bool click(const std::string& label) const;
  bool activate() const;
  bool secondary_activate() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm_app::testing
