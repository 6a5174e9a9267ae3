// The foreground window, shaped like GetForegroundWindow, IsWindow,
// SetForegroundWindow and GetWindowTextW. Windows are 64-bit opaque
// handles (the XID on X11); 0 is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::windows::focus {

using WindowHandle = std::uint64_t;

// Callable from any thread.
class Focus {
 public:
  virtual ~Focus() = default;
  // 0 when no window is in front (or no display).
  virtual WindowHandle foreground_window() = 0;
  virtual bool is_window(WindowHandle window) = 0;
  // Asks for the window to come to the front; whether it did is seen only
  // through foreground_window.
  virtual void set_foreground_window(WindowHandle window) = 0;
  // The title as UTF-16 units, at most `max_units` of them (a pair cut in
  // half leaves its first unit); empty when it has none.
  virtual std::u16string window_text(WindowHandle window, std::size_t max_units) = 0;
};

// The X11 display of $DISPLAY over a connection of its own, opened on first
// use (and again after a lost display). With an EWMH window manager the
// active window is _NET_ACTIVE_WINDOW and activation is its client message;
// without one it is the input focus walked up to its top-level window.
// `display` names another display than $DISPLAY.
std::shared_ptr<Focus> make_x11_focus(std::string display = {});

}  // namespace platform::windows::focus
