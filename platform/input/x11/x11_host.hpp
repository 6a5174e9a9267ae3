// The X11 hook host: XInput2 raw events on the root window stand in for the
// low-level hooks, each listener thread with its own connection.
#pragma once

#include "platform/input/hook_host.hpp"
#include "platform/windows/session/session.hpp"

namespace platform::input::x11 {

// Hosts watching sessions and power over logind.
HookHostFactory host_factory();
// Hosts watching sessions through `sessions` (a fake in tests).
HookHostFactory host_factory(windows::session::SessionWatcherFactory sessions);

// The Windows-shaped keyboard record of an X keycode under the display's
// current keymap (for tests and the benchmark): vk 0 when the key has none.
KeyboardRecord translate_keycode(void* display, unsigned keycode, bool press);

}  // namespace platform::input::x11
