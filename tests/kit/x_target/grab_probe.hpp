// A probe of the passive grabs other clients hold, on a connection of the
// test's own: the checked request goes through XCB, so a refusal never
// reaches an Xlib error handler (which belongs to the whole process) and
// the probe may run on a thread of its own.
//
//   Display* probe = XOpenDisplay(nullptr);
//   EXPECT_TRUE(testkit::grab_refused(probe, XKeysymToKeycode(probe, XK_F9), 0));
#pragma once

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace testkit {

// Whether the server refuses this connection a passive grab of the key with
// exactly these modifiers (BadAccess: another client holds it). A grab the
// probe gets is let go again before this returns.
inline bool grab_refused(Display* dpy, unsigned keycode, unsigned modifiers) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  const auto code = static_cast<xcb_keycode_t>(keycode);
  const auto mods = static_cast<std::uint16_t>(modifiers);
  if (xcb_generic_error_t* err =
          xcb_request_check(c, xcb_grab_key_checked(c, 0, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))) {
    const bool access = err->error_code == 10;  // BadAccess
    std::free(err);
    return access;
  }
  std::free(xcb_request_check(c, xcb_ungrab_key_checked(c, code, root, mods)));
  return false;
}

}  // namespace testkit
