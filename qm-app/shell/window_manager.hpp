#pragma once
// What the window manager offers a window. Kept apart from the shell: the X11 headers it needs define
// names (Status, None, Bool) that clash with the program's own.
#include <gtk/gtk.h>

namespace qm_app {

// Whether the window can be minimised: on X11 only under a window manager with the hidden state
// (_NET_WM_STATE_HIDDEN); elsewhere (Wayland) always.
bool can_minimize(GtkWidget* window);

}  // namespace qm_app
