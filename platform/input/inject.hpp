// Key injection shaped like SendInput: keyboard records with a virtual key
// or a UTF-16 unit, sent in one call, answered by how many went in. Every
// record this program sends carries INJECTED_TAG in its extra info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/clock/clock.hpp"

namespace platform::input {

struct InputRecord {
  std::uint16_t vk = 0;    // virtual key; 0 for a Unicode record
  std::uint16_t scan = 0;  // the UTF-16 unit of a Unicode record
  std::uint32_t flags = 0;  // KEYEVENTF_EXTENDEDKEY, KEYEVENTF_KEYUP, KEYEVENTF_UNICODE
  std::uintptr_t extra_info = 0;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// Callable from any thread; calls are serialised inside.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Sends the records in order; the number of records that were sent.
  virtual std::size_t send_input(std::span<const InputRecord> records) = 0;
};

// Whether a key is held now, as an object so insertion can be tested
// against a scripted keyboard (the X11 one is async_key_down).
class KeyState {
 public:
  virtual ~KeyState() = default;
  virtual bool async_key_down(std::uint32_t vk) = 0;
};

// The physical keyboard of $DISPLAY (async_key_down).
std::shared_ptr<KeyState> system_key_state();

// XTest on a connection of its own, opened on first use (and again after a
// lost display). `settle` is the wait before a keycode typed in one batch of
// characters is remapped for the next one (200 ms on `sleeper`): Xlib takes
// a new mapping as soon as it reads the notice off the wire, so a client
// still working through the earlier key events would type them with the
// new characters; a busy client needs that long to catch up.
std::shared_ptr<KeyInjector> make_x11_injector(clock::Sleeper& sleeper = clock::real_sleeper(),
                                               clock::Duration settle = std::chrono::milliseconds(200));

}  // namespace platform::input
