// The shortcut record shared by the shortcut service's threads, the tray,
// the recording command and the dictation worker threads: the hotkey
// listener, the hotkey error, the registrations with the activation state of
// the transcribe key, the key capture's flags, and the cancel key, which is
// registered only while a recording or a recognition runs so that it reaches
// other applications the rest of the time.
//
// Locks, in this order: the recording command's lock, `state_mutex`, the
// listener's, the error's. `state_mutex` is held for one step and for the
// cancel key's (un)registration, never while an event is emitted, a cue
// plays, the overlay is called or a thread is joined. The capture mutex is
// never held with another.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/clock.hpp"
#include "platform/input/hook_host.hpp"
#include "tolvo_keys/keys.hpp"
#include "tolvo_keys/manager.hpp"

namespace vocarin::shortcuts {

struct RegisteredBinding {
  tolvo_keys::Hotkey hotkey;
  tolvo_keys::HotkeyId id;
};

struct CancelRegistration {
  bool registered = false;
  tolvo_keys::HotkeyId id;  // meaningful while registered
};

struct ActivationState {
  // The press that started the current recording.
  std::optional<platform::clock::Instant> press_time;
  bool recording = false;
  // The transcribe key is down (the last event seen was a press).
  bool key_held = false;
  // Started by a short tap; waits for the next press (hold_or_toggle).
  bool latched = false;
};

struct ShortcutState {
  CancelRegistration cancel;
  ActivationState activation;
  tolvo_keys::Hotkey cancel_hotkey;
  std::optional<RegisteredBinding> transcribe, undo, repeat;
};

// Always owned by a shared_ptr: a dictation worker thread keeps the record
// alive until it has disarmed the cancel key.
class ShortcutRecord : public std::enable_shared_from_this<ShortcutRecord> {
 public:
  // `listener` present or absent for good; an absent one leaves every
  // registration a no-op.
  ShortcutRecord(std::optional<tolvo_keys::HotkeyManager> listener, tolvo_keys::Hotkey cancel_hotkey,
                 const platform::clock::Clock& clock = platform::clock::boot_clock(),
                 platform::input::HookHostFactory host_factory = tolvo_keys::default_host_factory());

  bool has_listener() const { return listener_present_; }

  // The listener (the watchdog may replace it, never remove it).
  std::mutex listener_mutex;
  std::optional<tolvo_keys::HotkeyManager> listener;

  // The hotkey error shown to the user; absent while the hotkeys work.
  std::mutex error_mutex;
  std::optional<std::string> error;

  std::mutex state_mutex;
  ShortcutState state;

  // The running key capture's stop flag, and whether one runs.
  std::mutex capture_mutex;
  std::shared_ptr<std::atomic<bool>> capture;
  std::atomic<bool> capturing{false};

  const platform::clock::Clock& clock;
  const platform::input::HookHostFactory host_factory;

  // The recording command's own: one command at a time, and whether the
  // recorder runs for a recording that no stop or cancel has ended yet.
  std::mutex command_mutex;
  bool recording_open = false;  // under command_mutex

 private:
  const bool listener_present_;
};

// The caller holds `record.state_mutex` and passes `record.state`. Registers
// the cancel hotkey unless it is registered or there is no listener; a
// refusal goes to standard error as "cancel shortcut: {}".
void register_cancel_hotkey(ShortcutRecord& record, ShortcutState& state);
// The caller holds `record.state_mutex`. An error while unregistering is
// ignored.
void unregister_cancel_hotkey(ShortcutRecord& record, ShortcutState& state);
// Unregisters the cancel hotkey unless the activation state says recording.
void disarm_cancel_shortcut(ShortcutRecord& record);

}  // namespace vocarin::shortcuts
