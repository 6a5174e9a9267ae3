// What a press or release of the transcribe key means in the three
// activation modes (hold or toggle, told apart by how long the first press
// lasts; toggle; push to talk), the cancel key while a recording or a
// recognition runs, and the tray's record item.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "shortcuts/shortcut_events.hpp"
#include "shortcuts/state.hpp"
#include "tolvo_keys/manager.hpp"

namespace vocarin::shortcuts {

enum class ActivationOutcome { start, stop, nothing };

// Pure apart from updating the state. `threshold_ms` is compared exactly:
// with 300, a press held 299 ms latches and one held 300 ms stops. A clock
// reading before the press counts as no time held.
ActivationOutcome activation_step(ActivationState& state, tolvo_keys::HotkeyState key, platform::clock::Instant now,
                                  settings::ShortcutActivation mode, std::uint32_t threshold_ms);

// The command for one hotkey event that is neither undo nor repeat, read
// at `at` (when the key was seen; the record's clock now without it): the
// transcribe key's start (which arms the cancel key) or stop, the cancel
// key's cancel, or none. The caller runs the command after this returns.
std::optional<RecordingCommand> transcribe_key_command(ShortcutRecord& record, tolvo_keys::HotkeyId id,
                                                       tolvo_keys::HotkeyState key, std::uint32_t hold_threshold_ms,
                                                       settings::ShortcutActivation mode,
                                                       std::optional<platform::clock::Instant> at = std::nullopt);

// The tray's record item: a press and a release of the transcribe key in
// toggle mode, whatever the setting says; nothing while the real key is
// held. Runs the resulting command.
void toggle_recording_from_tray(ShortcutRecord& record, const desktop::AppHandle& app);

}  // namespace vocarin::shortcuts
