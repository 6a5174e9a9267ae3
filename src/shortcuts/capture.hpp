// Live key capture for the settings window: a key listener without a
// blocking set reports every change of the keyboard state, and each change
// goes to the front end as "shortcut-capture-event" with the held modifier
// groups, the key, whether it went down and the whole combination in the
// hotkey text form. While a capture runs the service drops its own hotkey
// events, so pressing a bound combination in the settings window starts
// nothing. Key events are never logged.
//
// Stopping only sets the capture's flag and never waits: the capture thread
// sees it within one poll and stops its listener itself, so a stop works
// from any thread, the GTK main thread included.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "shortcuts/state.hpp"
#include "shortcuts/threads.hpp"
#include "tolvo_keys/listener.hpp"

namespace vocarin::shortcuts {

// The event for one captured key state.
ShortcutCaptureEvent capture_event(const tolvo_keys::KeyEvent& event);

// Emits "shortcut-capture-event"; the caller ignores a failure.
std::expected<void, std::string> emit_shortcut_capture_event(const desktop::AppHandle& app,
                                                             const ShortcutCaptureEvent& event);

// Ends the running capture, if any; whether one was marked as running.
bool stop_capture(ShortcutRecord& record);

// Ends a running capture, then starts a new one ("Не удалось запустить
// захват клавиш: {}" when its key listener cannot start).
std::expected<void, std::string> start_shortcut_capture(ShortcutRecord& record, const desktop::AppHandle& app,
                                                        const std::shared_ptr<ServiceThreads>& threads);
void stop_shortcut_capture(ShortcutRecord& record);

// The capture thread's body: polls until the flag is set, then stops the
// listener.
void shortcut_capture_loop(const desktop::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop,
                           tolvo_keys::KeyListener& listener);

}  // namespace vocarin::shortcuts
