// The hotkey manager: a key listener whose raw events a manager thread turns
// into presses and releases of the registered hotkeys. The application
// registers and unregisters hotkeys and polls their events; the blocking set
// the listener swallows by always holds exactly the registered hotkeys.
//
// Locks: the registry, then the blocking set. The manager thread takes only
// the registry, the listener thread only the blocking set.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/channel/channel.hpp"
#include "platform/clock/clock.hpp"
#include "platform/input/hook_host.hpp"
#include "tolvo_keys/error.hpp"
#include "tolvo_keys/keys.hpp"
#include "tolvo_keys/listener.hpp"

namespace tolvo_keys {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state = HotkeyState::Pressed;
  // When the manager thread saw the key, on the clock the listener was
  // spawned with. Whoever polls may be busy for a while before it takes the
  // event, and a tap must not turn into a hold meanwhile.
  platform::clock::Instant at{};
  // What happened, not when: two events are equal whatever their times.
  bool operator==(const HotkeyEvent& other) const { return id == other.id && state == other.state; }
};

struct HotkeyRegistry {
  std::mutex mutex;
  std::unordered_map<HotkeyId, Hotkey> hotkeys;
  // Pressed and not yet released.
  std::unordered_set<HotkeyId> active;
  std::uint32_t next_id = 0;

  // The events one key event gives, appended to `out`, with `active`
  // brought up to date. The caller holds `mutex`.
  void match(const KeyEvent& event, std::vector<HotkeyEvent>& out);
};

class HotkeyManager {
 public:
  HotkeyManager(HotkeyManager&&) noexcept = default;
  HotkeyManager& operator=(HotkeyManager&& other) noexcept;
  ~HotkeyManager();

  // The set the listener swallows by (for tests and diagnostics).
  const std::shared_ptr<BlockingSet>& blocking_set() const { return blocking_; }

 private:
  HotkeyManager() = default;
  friend std::expected<HotkeyManager, HotkeyError> spawn_listener_after(const HotkeyManager*,
                                                                        platform::input::HookHostFactory,
                                                                        const platform::clock::Clock&);
  friend std::expected<HotkeyId, HotkeyError> register_hotkey(HotkeyManager&, const Hotkey&);
  friend std::expected<void, HotkeyError> unregister_hotkey(HotkeyManager&, HotkeyId);
  friend std::expected<HotkeyEvent, platform::channel::RecvError> poll_hotkey_event(HotkeyManager&);
  friend std::shared_ptr<platform::channel::Receiver<HotkeyEvent>> hotkey_events(const HotkeyManager&);
  friend void stop_listener(HotkeyManager&);

  // Shared with a thread that waits on it without holding the manager.
  std::shared_ptr<platform::channel::Receiver<HotkeyEvent>> events_;
  std::shared_ptr<HotkeyRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
  std::shared_ptr<BlockingSet> blocking_;
  std::shared_ptr<HostHandover> handover_;
};

// Starts the key listener over the blocking set and the manager thread. A
// listener that cannot install its hooks is the error (Platform). The
// events are stamped on `clock`, which must outlive the manager.
std::expected<HotkeyManager, HotkeyError> spawn_listener(
    platform::input::HookHostFactory host_factory = default_host_factory(),
    const platform::clock::Clock& clock = platform::clock::boot_clock());

// Starts a manager whose listener succeeds the running one of
// `predecessor` (none: as spawn_listener): it takes over that listener's
// host when the predecessor is stopped or dropped, which then returns once
// the new hooks are in place (spawn_key_listener_after). Until then its
// registrations are made but its events come from nowhere.
std::expected<HotkeyManager, HotkeyError> spawn_listener_after(
    const HotkeyManager* predecessor, platform::input::HookHostFactory host_factory = default_host_factory(),
    const platform::clock::Clock& clock = platform::clock::boot_clock());

// The new id, or AlreadyRegistered for a hotkey equal to a registered one.
std::expected<HotkeyId, HotkeyError> register_hotkey(HotkeyManager& manager, const Hotkey& hotkey);
// HotkeyNotFound for an id not registered. A held hotkey gets no release.
std::expected<void, HotkeyError> unregister_hotkey(HotkeyManager& manager, HotkeyId id);
// Never waits: the next event, Empty, or Closed once the manager thread
// ended (or the manager was stopped).
std::expected<HotkeyEvent, platform::channel::RecvError> poll_hotkey_event(HotkeyManager& manager);
// The manager's events, for one thread to wait on (recv_for) while others
// register hotkeys: they stay readable after the manager is replaced, and
// end Closed once its thread has ended. Null for a stopped manager.
std::shared_ptr<platform::channel::Receiver<HotkeyEvent>> hotkey_events(const HotkeyManager& manager);
// Clears the running flag and joins the manager thread, which stops its
// listener; dropping the manager does the same.
void stop_listener(HotkeyManager& manager);

// The manager thread's body: runs until the flag clears, the listener's
// channel closes or the application's side of the channel is gone, then
// stops the listener.
void hotkey_manager_loop(KeyListener listener, platform::channel::Sender<HotkeyEvent> events,
                         std::shared_ptr<HotkeyRegistry> registry, std::shared_ptr<std::atomic<bool>> running,
                         const platform::clock::Clock& clock = platform::clock::boot_clock());

}  // namespace tolvo_keys
