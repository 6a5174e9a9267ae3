/*
 * Turns presses and releases of the transcribe key, the cancel key and the tray item into start,
 * stop or cancel commands. activation_step is the state machine for the three modes;
 * transcribe_key_command and toggle_recording_from_tray feed it under the state mutex and handle
 * the cancel hotkey around it. Key commands are returned for the caller to run, while the tray's
 * command runs here.
 */
#include "shortcuts/activation.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "shortcuts/dictation.hpp"
#include "shortcuts/recording.hpp"

namespace vocarin::shortcuts {

using tolvo_keys::HotkeyState;
using Mode = settings::ShortcutActivation;

namespace {

// Leaves key_held alone: the key may still be down when a recording ends, and its repeated presses
// must not start a new one.
void set_idle(ActivationState& state) {
  state.recording = false;
  state.latched = false;
  state.press_time.reset();
}

ActivationOutcome stop(ActivationState& state) {
  set_idle(state);
  return ActivationOutcome::stop;
}

}  // namespace

ActivationOutcome activation_step(ActivationState& state, HotkeyState key, platform::clock::Instant now, Mode mode,
                                  std::uint32_t threshold_ms) {
  if (key == HotkeyState::Pressed) {
    // An auto-repeated press, or a second press without a release.
    if (std::exchange(state.key_held, true)) return ActivationOutcome::nothing;
    if (!state.recording) {
      state.recording = true;
      state.latched = false;
      state.press_time = now;
      return ActivationOutcome::start;
    }
    switch (mode) {
      // A press can meet a recording that the tray started. Push to talk ignores the press, and
      // the release then stops the recording.
      case Mode::push_to_talk: return ActivationOutcome::nothing;
      case Mode::toggle: return stop(state);
      case Mode::hold_or_toggle: return state.latched ? stop(state) : ActivationOutcome::nothing;
    }
    return ActivationOutcome::nothing;
  }

  const bool was_held = std::exchange(state.key_held, false);
  // A release without a known press, or one after the recording was cancelled with the key still
  // down, changes nothing.
  if (!was_held || !state.recording) return ActivationOutcome::nothing;
  switch (mode) {
    case Mode::toggle: return ActivationOutcome::nothing;
    case Mode::push_to_talk: return stop(state);
    case Mode::hold_or_toggle: {
      // Already latched by an earlier tap, so only the next press stops it.
      if (state.latched) return ActivationOutcome::nothing;
      const platform::clock::Duration held =
          state.press_time ? now.saturating_since(*state.press_time) : platform::clock::Duration(0);
      // With a threshold of 0 no hold is short enough to latch, so each release stops, as in push
      // to talk.
      if (held < std::chrono::milliseconds(threshold_ms)) {
        // The tap becomes a toggle.
        state.latched = true;
        return ActivationOutcome::nothing;
      }
      return stop(state);
    }
  }
  return ActivationOutcome::nothing;
}

std::optional<RecordingCommand> transcribe_key_command(ShortcutRecord& record, tolvo_keys::HotkeyId id, HotkeyState key,
                                                       std::uint32_t hold_threshold_ms, Mode mode,
                                                       std::optional<platform::clock::Instant> at) {
  std::lock_guard lock(record.state_mutex);
  ShortcutState& state = record.state;
  if (state.transcribe && state.transcribe->id == id) {
    switch (activation_step(state.activation, key, at.value_or(record.clock.now()), mode, hold_threshold_ms)) {
      case ActivationOutcome::start:
        // Armed under the same lock as the start, so state and cancel key change together.
        register_cancel_hotkey(record, state);
        return RecordingCommand::start;
      case ActivationOutcome::stop: return RecordingCommand::stop;
      case ActivationOutcome::nothing: return std::nullopt;
    }
  }
  // The busy flag keeps cancel working after the recording has stopped, while its recognition
  // still runs.
  if (key == HotkeyState::Pressed && state.cancel.registered && state.cancel.id == id &&
      (state.activation.recording || dictation_busy().load())) {
    set_idle(state.activation);
    unregister_cancel_hotkey(record, state);
    return RecordingCommand::cancel;
  }
  return std::nullopt;
}

void toggle_recording_from_tray(ShortcutRecord& record, const desktop::AppHandle& app) {
  // The decision and its command run under the command lock, so a key
  // event's command can never overtake the tray's.
  std::unique_lock command_lock(record.command_mutex);
  std::optional<RecordingCommand> command;
  {
    // Taken inside the command lock and released before the command runs, so only the decision
    // holds the state.
    std::lock_guard lock(record.state_mutex);
    ActivationState& state = record.state.activation;
    const auto now = record.clock.now();
    // The first click finds no recording and starts one; the next finds it running and stops it.
    const auto pressed = activation_step(state, HotkeyState::Pressed, now, Mode::toggle, 0);
    (void)activation_step(state, HotkeyState::Released, now, Mode::toggle, 0);
    if (pressed == ActivationOutcome::start) {
      register_cancel_hotkey(record, record.state);
      command = RecordingCommand::start;
    } else if (pressed == ActivationOutcome::stop) {
      command = RecordingCommand::stop;
    }
  }
  if (command) handle_recording_command_held(record, app, *command);
}

}  // namespace vocarin::shortcuts
