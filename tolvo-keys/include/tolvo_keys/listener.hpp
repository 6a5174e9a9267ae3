// The key listener: a thread that observes every key and mouse button,
// tracks the held modifiers, swallows the registered combinations of its
// blocking set, and sends one KeyEvent per relevant input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/channel/channel.hpp"
#include "platform/input/hook_host.hpp"
#include "tolvo_keys/error.hpp"
#include "tolvo_keys/keys.hpp"

namespace tolvo_keys {

struct KeyEvent {
  // The flag of the modifier key this event is about; absent otherwise.
  std::optional<Modifiers> changed_modifier;
  // Every modifier flag held after the event.
  Modifiers modifiers;
  bool is_key_down = false;
  std::optional<Key> key;

  bool operator==(const KeyEvent&) const = default;
};

// "press Ctrl+Opt+Z" / "release CtrlLeft (held none)", for test output.
std::string describe(const KeyEvent& event);

// The hotkeys whose input the listener swallows, shared with the registry.
// Every change must bump `changes` (under the mutex) so the listener hands
// the platform its new swallow candidates.
struct BlockingSet {
  std::mutex mutex;
  std::unordered_set<Hotkey> hotkeys;
  std::uint64_t changes = 0;
  // While set, nothing is swallowed and the platform holds no grabs: the
  // hotkeys stay registered but every key reaches the focused window.
  bool suspended = false;

  void insert(const Hotkey& h) {
    std::lock_guard lock(mutex);
    hotkeys.insert(h);
    ++changes;
  }
  void erase(const Hotkey& h) {
    std::lock_guard lock(mutex);
    hotkeys.erase(h);
    ++changes;
  }
  void suspend(bool on) {
    std::lock_guard lock(mutex);
    if (suspended == on) return;
    suspended = on;
    ++changes;
  }
};

// The X11 host, with the logind watcher.
platform::input::HookHostFactory default_host_factory();

// Where a listener thread leaves its host for the listener that succeeds
// it. Passive grabs belong to one connection: a listener that replaces
// another takes over its host (connection, selection, grabs, key state)
// rather than making one that would find every key still grabbed by the
// old one.
class HostHandover;

class KeyListener {
 public:
  KeyListener(KeyListener&&) noexcept = default;
  KeyListener& operator=(KeyListener&& other) noexcept;
  ~KeyListener();

 private:
  KeyListener() = default;
  friend std::expected<KeyListener, HotkeyError> spawn_key_listener_after(std::shared_ptr<HostHandover>,
                                                                          std::shared_ptr<BlockingSet>,
                                                                          platform::input::HookHostFactory);
  friend void stop_key_listener(KeyListener&);
  friend std::expected<KeyEvent, platform::channel::RecvError> poll_capture_event(KeyListener&);
  friend std::expected<KeyEvent, platform::channel::RecvError> wait_capture_event(KeyListener&,
                                                                                  std::chrono::nanoseconds);
  friend struct ListenerAccess;

  platform::channel::Receiver<KeyEvent> events_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
  std::shared_ptr<BlockingSet> blocking_;
  std::shared_ptr<HostHandover> handover_;
};

// Starts a listener thread and waits until its hooks are in place. A host
// that cannot be made, or a hook that cannot be installed, gives
// HotkeyError::Platform with the host's text (and the one stderr line).
std::expected<KeyListener, HotkeyError> spawn_key_listener(
    std::shared_ptr<BlockingSet> blocking = nullptr,
    platform::input::HookHostFactory host_factory = default_host_factory());

// Starts a listener as the successor of the one whose handover point is
// given (none: as spawn_key_listener). While the predecessor runs, the
// start is reported at once and the thread waits: when the predecessor
// stops, its thread removes its hooks and watcher and hands its host over,
// and this one installs its own hooks on it and sets its candidates, all
// before the predecessor's stop returns. Meanwhile a grabbed key is held
// by the server and let go by this listener's verdict. Stopped before the
// handover, it never touches the host. A predecessor whose thread ended
// without handing over (its display was lost) leaves it to make a host
// from the factory, reported as spawn_key_listener does. A hook install
// that fails on a handed-over host ends the thread with its one stderr
// line, as a lost display does. One successor per listener.
std::expected<KeyListener, HotkeyError> spawn_key_listener_after(std::shared_ptr<HostHandover> predecessor,
                                                                 std::shared_ptr<BlockingSet> blocking,
                                                                 platform::input::HookHostFactory host_factory);
std::expected<KeyListener, HotkeyError> spawn_key_listener_after(
    const KeyListener& predecessor, std::shared_ptr<BlockingSet> blocking = nullptr,
    platform::input::HookHostFactory host_factory = default_host_factory());

// Never waits: the next event, or Empty, or Closed once the thread ended.
std::expected<KeyEvent, platform::channel::RecvError> poll_capture_event(KeyListener& listener);
// Waits at most `timeout` for the next event: it, Timeout, or Closed once
// the thread ended.
std::expected<KeyEvent, platform::channel::RecvError> wait_capture_event(KeyListener& listener,
                                                                         std::chrono::nanoseconds timeout);

// Clears the running flag and joins the thread (dropping does the same).
void stop_key_listener(KeyListener& listener);

// Timed receive, for the manager thread that owns a listener.
struct ListenerAccess {
  static platform::channel::Receiver<KeyEvent>& events(KeyListener& l) { return l.events_; }
  static const std::shared_ptr<HostHandover>& handover(const KeyListener& l) { return l.handover_; }
};

}  // namespace tolvo_keys
