// Session and power notifications: a resume from sleep, an unlock or lock
// of our own session and our session becoming the active one. The listener
// re-arms its input hooks after them, because hooks installed before a
// suspend or a session switch may no longer see input afterwards.
//
// A watcher is polled, not a thread: its fd turns readable when
// notifications wait, and dispatch() runs the procedure inline for each,
// with the window-message code and parameter the hotkey library expects
// (WM_POWERBROADCAST/PBT_APMRESUMEAUTOMATIC, WM_WTSSESSION_CHANGE with
// WTS_SESSION_LOCK, WTS_SESSION_UNLOCK or WTS_CONSOLE_CONNECT).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform::windows::session {

using SessionProc = std::function<void(std::uint32_t message, std::uint32_t param)>;

class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  // Readable while notifications wait to be dispatched.
  virtual int fd() const = 0;
  // Runs the procedure for every waiting notification; never blocks.
  virtual void dispatch() = 0;
};

using SessionWatcherFactory =
    std::function<std::expected<std::unique_ptr<SessionWatcher>, std::string>(SessionProc proc)>;

// The watcher over logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set). Fails with a text when there is no system bus or no logind.
std::expected<std::unique_ptr<SessionWatcher>, std::string> open_logind_watcher(SessionProc proc);

}  // namespace platform::windows::session
