// Physical key state from XQueryKeymap, on one process-wide connection of
// its own under a mutex (never a listener's), finding the keycodes of a VK
// by its modifier keysyms.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>
#include <mutex>

#include "platform/input/key_state.hpp"
#include "platform/input/vk.hpp"

namespace platform::input {
namespace {

std::mutex g_mutex;
Display* g_display = nullptr;
// Never reset: once the display is lost, later queries for modifiers answer false and no new
// connection is opened.
bool g_lost = false;

// Stands in for Xlib's default exit handler, which would end the process when the connection
// breaks.
void on_lost(Display*, void*) { g_lost = true; }

}  // namespace

std::vector<unsigned long> modifier_keysyms(std::uint32_t vk) {
  switch (vk) {
    case VK_LSHIFT: return {XK_Shift_L};
    case VK_RSHIFT: return {XK_Shift_R};
    case VK_SHIFT: return {XK_Shift_L, XK_Shift_R};
    case VK_LCONTROL: return {XK_Control_L};
    case VK_RCONTROL: return {XK_Control_R};
    case VK_CONTROL: return {XK_Control_L, XK_Control_R};
    case VK_LMENU: return {XK_Alt_L};
    // On layouts with AltGr the right Alt key carries ISO_Level3_Shift instead of Alt_R, so both
    // keysyms count as the right side.
    case VK_RMENU: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case VK_MENU: return {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift};
    case VK_LWIN: return {XK_Super_L};
    case VK_RWIN: return {XK_Super_R};
    default: return {};
  }
}

bool async_key_down(std::uint32_t vk) {
  const auto syms = modifier_keysyms(vk);
  if (syms.empty()) return false;
  std::lock_guard lock(g_mutex);
  if (g_lost) return false;
  if (g_display == nullptr) {
    g_display = XOpenDisplay(nullptr);
    if (g_display == nullptr) return false;
    XSetIOErrorExitHandler(g_display, on_lost, nullptr);
  }
  char keys[32];
  XQueryKeymap(g_display, keys);
  // The query itself may have found the connection broken; keys may then be unfilled, and Xlib
  // must not be used further.
  if (g_lost) return false;
  int min = 0, max = 0;
  XDisplayKeycodes(g_display, &min, &max);
  for (int kc = min; kc <= max; ++kc) {
    // The keymap holds one bit per keycode: keycode 37 is bit 5 of byte 4.
    if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
    const KeySym sym = XkbKeycodeToKeysym(g_display, static_cast<KeyCode>(kc), 0, 0);
    for (KeySym s : syms)
      if (s == sym) return true;
  }
  return false;
}

}  // namespace platform::input
