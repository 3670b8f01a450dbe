/*
 * Asks the X11 screen whether its window manager supports the hidden window state; other display
 * backends always allow minimising.
 */
#include "qm-app/shell/window_manager.hpp"

#include <gdk/gdkx.h>

namespace qm_app {

bool can_minimize(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN")) != FALSE;
}

}  // namespace qm_app
