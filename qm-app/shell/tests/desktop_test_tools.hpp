#pragma once
// Small tools for tests on a virtual display: running a command for its output, and the close request a
// window manager sends for the title bar's close button.
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace qm_app::testing {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Sends WM_DELETE_WINDOW to the X window over a connection of its own.
inline void send_close_request(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

}  // namespace qm_app::testing

// Xlib's macros clash with other headers.
#undef None
#undef Bool
#undef Status
#undef Success
#undef True
#undef False
