/*
 * Adds and drops the cancel key's registration. Registering and unregistering rely on the caller's
 * state lock and take the listener's inside it; disarming takes the state lock itself, so its
 * caller must not hold it.
 */
#include "shortcuts/state.hpp"

#include <cstdio>
#include <utility>

namespace vocarin::shortcuts {

// Presence is read from the member `listener`, already built by then, since `listener_` has been
// moved from.
ShortcutRecord::ShortcutRecord(std::optional<tolvo_keys::HotkeyManager> listener_, tolvo_keys::Hotkey cancel_hotkey,
                               const platform::clock::Clock& clock_,
                               platform::input::HookHostFactory host_factory_)
    : listener(std::move(listener_)),
      clock(clock_),
      host_factory(std::move(host_factory_)),
      listener_present_(listener.has_value()) {
  state.cancel_hotkey = cancel_hotkey;
}

void register_cancel_hotkey(ShortcutRecord& record, ShortcutState& state) {
  if (!record.has_listener() || state.cancel.registered) return;
  std::lock_guard lock(record.listener_mutex);
  if (!record.listener) return;
  auto id = tolvo_keys::register_hotkey(*record.listener, state.cancel_hotkey);
  if (!id) {
    std::fprintf(stderr, "cancel shortcut: %s\n", tolvo_keys::hotkey_error_text(id.error()).c_str());
    return;
  }
  // Stored only on success, so after a refusal the next call tries again.
  state.cancel = {true, *id};
}

void unregister_cancel_hotkey(ShortcutRecord& record, ShortcutState& state) {
  // Cleared before the listener is asked, so a failed unregistration still leaves the slot free.
  const CancelRegistration was = std::exchange(state.cancel, CancelRegistration{});
  if (!was.registered || !record.has_listener()) return;
  std::lock_guard lock(record.listener_mutex);
  if (record.listener) (void)tolvo_keys::unregister_hotkey(*record.listener, was.id);
}

void disarm_cancel_shortcut(ShortcutRecord& record) {
  std::lock_guard lock(record.state_mutex);
  // Checked under the lock, so a recording begun meanwhile keeps its cancel key.
  if (!record.state.activation.recording) unregister_cancel_hotkey(record, record.state);
}

}  // namespace vocarin::shortcuts
