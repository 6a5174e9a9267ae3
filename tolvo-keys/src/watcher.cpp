/*
 * Filters power and session notifications: resume, connect and unlock resynchronise the modifiers
 * and request a hook re-arm, lock only resynchronises, and others are ignored.
 */
#include "classify.hpp"
#include "platform/input/vk.hpp"

namespace tolvo_keys::detail {

using namespace platform::input;

bool create_system_watcher(HookHost& host) { return host.create_system_watcher(system_watcher_wndproc); }

void system_watcher_wndproc(std::uint32_t message, std::uint32_t param) {
  bool rearm = false;
  if (message == WM_POWERBROADCAST) {
    if (param != PBT_APMRESUMESUSPEND && param != PBT_APMRESUMEAUTOMATIC) return;
    rearm = true;
  } else if (message == WM_WTSSESSION_CHANGE) {
    if (param == WTS_CONSOLE_CONNECT || param == WTS_REMOTE_CONNECT || param == WTS_SESSION_UNLOCK)
      rearm = true;
    else if (param != WTS_SESSION_LOCK)
      return;
  } else {
    return;
  }
  // Called for its effect on the state; without a hook state there is nothing to resynchronise.
  if (auto& state = hook_state()) current_modifiers(*state);
  if (rearm) rearm_requested() = true;
}

}  // namespace tolvo_keys::detail
