/*
 * Takes back the last inserted text with Ctrl+Z or inserts it once more, working on the record
 * kept in PasteStateImpl. Both operations first wait for insertions under way, so that they act on
 * the newest one. Their error text goes back to the shortcut action, which shows it in the overlay
 * and stops exceptions there.
 */
#include "paste/undo.hpp"

#include <cstdio>
#include <exception>

#include "platform/input/vk.hpp"
#include "settings/store.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::paste {

Result undo_last_insertion(PasteStateImpl& state) {
  const PasteSystem& sys = state.system();
  state.wait_for_insertions();
  return state.with_last_insertion([&](std::optional<LastInsertion>& last) -> Result {
    if (!last) return std::unexpected(std::string(kNothingToUndo));
    if (last->undone) return std::unexpected(std::string(kAlreadyUndone));
    if (sys.clock->now().saturating_since(last->time) > kUndoWindow) return std::unexpected(std::string(kUndoTooLate));
    if (sys.focus->foreground_window() != last->window) return std::unexpected(std::string(kOtherWindow));
    // A modifier still held from the shortcut would join the chord and change its meaning.
    wait_modifiers_released(sys);
    if (auto sent = send_key_chord(sys, {platform::input::VK_CONTROL, platform::input::VK_Z}); !sent) return sent;
    // Set only after the send, so a refused chord can be tried again.
    last->undone = true;
    return {};
  });
}

Result repeat_last_insertion(PasteStateImpl& state, const settings::Settings& settings) {
  state.wait_for_insertions();
  // Lasts to the end of the function, so an undo pressed meanwhile acts on this repeat.
  PasteStateImpl::Inserting under_way(state);
  auto text = state.with_last_insertion(
      [](const std::optional<LastInsertion>& last) { return last ? std::optional(last->text) : std::nullopt; });
  if (!text) return std::unexpected(std::string(kNothingToRepeat));
  wait_modifiers_released(state.system());
  if (auto inserted = insert_text(state.system(), 0, *text, settings, [] { return true; }); !inserted) return inserted;
  // Reached only after a successful insertion; a failed one leaves the old record as it was.
  state.remember_last_insertion(std::move(*text));
  return {};
}

void shortcut_action_thread(const desktop::AppHandle& app, bool repeat) {
  try {
    auto state = std::dynamic_pointer_cast<PasteStateImpl>(app.find_state<PasteState>());
    if (!state) return;
    Result result;
    if (repeat) {
      auto store = app.find_state<settings::SettingsStore>();
      const settings::Settings snapshot = store ? store->current() : settings::Settings::defaults();
      result = repeat_last_insertion(*state, snapshot);
    } else {
      result = undo_last_insertion(*state);
    }
    if (result) return;
    if (auto overlay = app.find_state<Overlay>()) overlay->overlay_show_message(app, result.error());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shortcut action: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shortcut action failed\n");
  }
}

}  // namespace vocarin::paste
