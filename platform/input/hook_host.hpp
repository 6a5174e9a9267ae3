// The low-level input hook layer a key listener thread runs on: hooks that
// see every key and mouse button before the focused window does and may
// swallow them, a pump that runs them, key state, the menu mask, and the
// power and session watcher. One host per listener thread; every call but
// the factory comes from that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::input {

// A keyboard input as the hook sees it.
struct KeyboardRecord {
  std::uint32_t message = 0;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;  // LLKHF_EXTENDED ...
  std::uintptr_t extra_info = 0;
};

// A mouse button input: the X button number is in the high word of
// mouse_data.
struct MouseRecord {
  std::uint32_t message = 0;
  std::uint32_t mouse_data = 0;
  std::uintptr_t extra_info = 0;
};

// Hook procedures return true to swallow the input.
using KeyboardProc = std::function<bool(const KeyboardRecord&)>;
using MouseProc = std::function<bool(const MouseRecord&)>;
// The watcher procedure gets WM_POWERBROADCAST or WM_WTSSESSION_CHANGE and
// its parameter.
using WatcherProc = std::function<void(std::uint32_t message, std::uint32_t param)>;

using HookHandle = std::uint64_t;

struct PumpResult {
  bool quit = false;
  bool resync = false;
  bool rearm = false;
};

// What the swallowing side of a host must be able to withhold: the keys of
// the registered hotkeys with their modifiers, in the sided flag layout of
// the hotkey library (1 left Win, 2 left Shift, 4 left Ctrl, 8 left Alt,
// 32/64/128/256 the right ones). A host that can decide per input (as the
// fake does) ignores it; X11 grabs from it.
struct SwallowCandidates {
  struct Combo {
    int key = -1;             // the library's key ordinal, -1 for none
    std::uint32_t modifiers;  // sided flags
  };
  std::vector<Combo> combos;
  // The library's own tables, so the host finds a key's inputs by the same
  // rule the classifier uses: the key of a keyboard record (-1 none), the
  // modifier flag of a keyboard record (0 none), the key of a button record.
  std::function<int(const KeyboardRecord&)> key_of;
  std::function<std::uint32_t(const KeyboardRecord&)> modifier_of;
  std::function<int(const MouseRecord&)> button_of;
};

class HookHost {
 public:
  virtual ~HookHost() = default;

  virtual std::expected<HookHandle, std::string> install_keyboard_hook(KeyboardProc proc) = 0;
  virtual std::expected<HookHandle, std::string> install_mouse_hook(MouseProc proc) = 0;
  virtual void remove_hook(HookHandle handle) = 0;

  // Drains input and notifications, running the hook and watcher
  // procedures inline.
  virtual PumpResult pump() = 0;
  // Sleeps until input or a notification arrives, at most `timeout`.
  virtual void wait_for_input(std::chrono::milliseconds timeout) = 0;

  // Sends the menu mask press and release; returns the records sent.
  virtual unsigned send_menu_mask() = 0;
  // Whether a virtual key is physically held now (sided VKs, and VK_CONTROL,
  // VK_SHIFT, VK_MENU for either side).
  virtual bool async_key_down(std::uint32_t vk) = 0;

  virtual bool create_system_watcher(WatcherProc proc) = 0;
  virtual void destroy_system_watcher() = 0;

  virtual void set_swallow_candidates(const SwallowCandidates& candidates) = 0;
};

// Makes the host of a new listener thread, on that thread; an error text
// when the platform's input system is out of reach.
using HookHostFactory = std::function<std::expected<std::unique_ptr<HookHost>, std::string>()>;

}  // namespace platform::input
