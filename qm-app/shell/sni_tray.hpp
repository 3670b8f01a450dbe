#pragma once
// The tray icon as a StatusNotifierItem: the tray protocol of KDE Plasma, of GNOME's tray extensions and of
// most Wayland panels. The item is exported on the session bus at "/StatusNotifierItem" with its menu at
// "/MenuBar" (the dbusmenu protocol) and registered with the watcher "org.kde.StatusNotifierWatcher".
//
// A primary activation (the host's left click) reaches the icon handler as a left click released, a
// secondary one as a middle click released; a menu item the host reports "clicked" reaches the menu
// handler with the item's id. Everything runs on the main thread.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm-app/control/shell.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

inline constexpr std::string_view sni_watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view sni_item_path = "/StatusNotifierItem";
inline constexpr std::string_view sni_menu_path = "/MenuBar";

// Whether a StatusNotifierWatcher owns its name on the bus.
bool sni_watcher_present(GDBusConnection* bus);

// The icon's pixels as the protocol carries them: 32-bit ARGB, each pixel in network byte order.
std::vector<unsigned char> argb_from_rgba(const unsigned char* rgba, int width, int height, int rowstride,
                                          bool has_alpha);

class SniTray {
 public:
  struct Icon {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;
  };
  // Called once when the watcher refuses the item or cannot be reached.
  using Lost = std::function<void(std::string reason)>;

  // Exports the item and its menu and asks the watcher to register it (the answer comes later; a refusal
  // calls `lost`). The request's handlers, id, menu and tooltip are kept. Fails when the objects cannot be
  // exported.
  static qm_core::Result<std::unique_ptr<SniTray>> create(GDBusConnection* bus, std::string title, Icon icon,
                                                          const TrayIconRequest& request, Lost lost);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  void set_tooltip(std::string text);
  // False when the menu has no item with the id.
  bool set_item_text(std::string_view id, std::string text);

  struct State;

 private:
  explicit SniTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm_app
