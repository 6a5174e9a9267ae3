/*
 * Turns raw key events into presses and releases of registered hotkeys. A spawn starts the key
 * listener and a manager thread whose loop receives each key event, matches it under the
 * registry's mutex, stamps the results and sends them down a channel that callers poll.
 * Registering and unregistering edit the same registry from the caller's thread, under the same
 * mutex, and mirror each change into the blocking set shared with the listener. Stopping clears a
 * shared flag and joins the thread, which stops the listener on its way out.
 */
#include "tolvo_keys/manager.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/thread/thread.hpp"

namespace tolvo_keys {

using platform::channel::RecvError;
using namespace std::chrono_literals;

namespace {

// Longest wait for a key before the loop looks at the running flag again, so with no input a stop
// can take about this long.
constexpr auto kReceiveBound = 100ms;

HotkeyError not_running() { return HotkeyError{HotkeyError::Kind::EventLoopNotRunning, {}}; }

}  // namespace

// Appends to `out` without clearing it. The caller must hold the registry's mutex.
void HotkeyRegistry::match(const KeyEvent& event, std::vector<HotkeyEvent>& out) {
  if (event.is_key_down) {
    for (const auto& [id, hotkey] : hotkeys) {
      // An id already active is skipped, so auto-repeat is silent: three downs of Z give one
      // Pressed. Comparing the optional keys also lets a hotkey without a key match only events
      // without one, which are modifier changes.
      if (active.contains(id) || hotkey.key != event.key) continue;
      if (!modifiers_match(hotkey.modifiers, event.modifiers)) continue;
      active.insert(id);
      out.push_back({id, HotkeyState::Pressed});
    }
    return;
  }
  // A press never releases anything; a release ends the held hotkeys of its
  // key, or, for a modifier going up, those whose modifiers no longer hold.
  for (const auto& [id, hotkey] : hotkeys) {
    if (!active.contains(id)) continue;
    // For ctrl+alt+z with Ctrl let go first, the modifier branch releases it; the later Z release
    // then finds the id no longer active and gives nothing.
    const bool released =
        event.key ? hotkey.key == event.key : !modifiers_match(hotkey.modifiers, event.modifiers);
    if (!released) continue;
    active.erase(id);
    out.push_back({id, HotkeyState::Released});
  }
}

// The old thread is joined before its state is replaced. Without the self-check, a self-move would
// stop the manager.
HotkeyManager& HotkeyManager::operator=(HotkeyManager&& other) noexcept {
  if (this != &other) {
    stop_listener(*this);
    events_ = std::move(other.events_);
    registry_ = std::move(other.registry_);
    running_ = std::move(other.running_);
    thread_ = std::move(other.thread_);
    blocking_ = std::move(other.blocking_);
    handover_ = std::move(other.handover_);
  }
  return *this;
}

HotkeyManager::~HotkeyManager() { stop_listener(*this); }

// Ends when the flag is cleared, the key channel closes or nobody can receive hotkey events any
// more. A receive that merely times out goes round again.
void hotkey_manager_loop(KeyListener listener, platform::channel::Sender<HotkeyEvent> events,
                         std::shared_ptr<HotkeyRegistry> registry, std::shared_ptr<std::atomic<bool>> running,
                         const platform::clock::Clock& clock) {
  auto& keys = ListenerAccess::events(listener);
  std::vector<HotkeyEvent> queued;
  while (running->load()) {
    auto event = keys.recv_for(kReceiveBound);
    if (!event) {
      if (event.error() == RecvError::Closed) break;
      continue;
    }
    queued.clear();
    // Held until the events are sent, so once unregister_hotkey has returned no new event for that
    // id is queued.
    std::lock_guard lock(registry->mutex);
    registry->match(*event, queued);
    const platform::clock::Instant seen = clock.now();
    bool gone = false;
    for (auto& e : queued) {
      e.at = seen;
      if (!events.send(e)) {
        gone = true;
        break;
      }
    }
    if (gone) break;
  }
  stop_key_listener(listener);
}

std::expected<HotkeyManager, HotkeyError> spawn_listener(platform::input::HookHostFactory host_factory,
                                                        const platform::clock::Clock& clock) {
  return spawn_listener_after(nullptr, std::move(host_factory), clock);
}

// The clock is kept by address and must outlive the manager's thread.
std::expected<HotkeyManager, HotkeyError> spawn_listener_after(const HotkeyManager* predecessor,
                                                              platform::input::HookHostFactory host_factory,
                                                              const platform::clock::Clock& clock) {
  auto blocking = std::make_shared<BlockingSet>();
  // Started before the channel and thread exist, so a hook failure simply returns as the error.
  auto listener = spawn_key_listener_after(predecessor ? predecessor->handover_ : nullptr, blocking,
                                           std::move(host_factory));
  if (!listener) return std::unexpected(listener.error());

  auto [tx, rx] = platform::channel::unbounded<HotkeyEvent>();
  HotkeyManager manager;
  manager.events_ = std::make_shared<platform::channel::Receiver<HotkeyEvent>>(std::move(rx));
  manager.registry_ = std::make_shared<HotkeyRegistry>();
  manager.running_ = std::make_shared<std::atomic<bool>>(true);
  manager.blocking_ = blocking;
  // Has to be read here, because the listener is moved into the thread below.
  manager.handover_ = ListenerAccess::handover(*listener);
  auto thread = platform::thread::spawn(
      "tolvo-keys-manager", [listener = std::move(*listener), tx = std::move(tx), registry = manager.registry_,
                             running = manager.running_, clock = &clock]() mutable {
        // No exception may leave a thread's entry: one that gets here ends
        // the manager, and pollers then see the channel closed.
        try {
          hotkey_manager_loop(std::move(listener), std::move(tx), std::move(registry), std::move(running), *clock);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "tolvo-keys: hotkey manager failed: %s\n", e.what());
        } catch (...) {
          std::fputs("tolvo-keys: hotkey manager failed\n", stderr);
        }
      });
  if (!thread) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  manager.thread_ = std::move(*thread);
  return manager;
}

std::expected<HotkeyId, HotkeyError> register_hotkey(HotkeyManager& manager, const Hotkey& hotkey) {
  if (!manager.registry_) return std::unexpected(not_running());
  auto& registry = *manager.registry_;
  std::lock_guard lock(registry.mutex);
  for (const auto& [id, registered] : registry.hotkeys) {
    if (registered == hotkey)
      return std::unexpected(HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                                         display_hotkey(hotkey) + " (id: " + to_string(id) + ")"});
  }
  // Ids only count up: with 0 to 2 given out and 1 removed, the next is still 3.
  const HotkeyId id{registry.next_id++};
  registry.hotkeys.emplace(id, hotkey);
  manager.blocking_->insert(hotkey);
  return id;
}

// A hotkey removed while held gets no Released event, because match walks registered hotkeys only.
std::expected<void, HotkeyError> unregister_hotkey(HotkeyManager& manager, HotkeyId id) {
  if (!manager.registry_) return std::unexpected(not_running());
  auto& registry = *manager.registry_;
  std::lock_guard lock(registry.mutex);
  auto it = registry.hotkeys.find(id);
  if (it == registry.hotkeys.end())
    return std::unexpected(HotkeyError{HotkeyError::Kind::HotkeyNotFound, to_string(id)});
  const Hotkey removed = it->second;
  registry.hotkeys.erase(it);
  manager.blocking_->erase(removed);
  return {};
}

std::expected<HotkeyEvent, RecvError> poll_hotkey_event(HotkeyManager& manager) {
  if (!manager.events_) return std::unexpected(RecvError::Closed);
  return manager.events_->try_recv();
}

std::shared_ptr<platform::channel::Receiver<HotkeyEvent>> hotkey_events(const HotkeyManager& manager) {
  return manager.events_;
}

// The flag must be cleared before the join, or the loop would keep running and the join would wait
// for it. A second call finds nothing to join.
void stop_listener(HotkeyManager& manager) {
  if (manager.running_) manager.running_->store(false);
  if (manager.thread_.joinable()) manager.thread_.join();
  // Nothing is polled from a stopped manager.
  manager.events_.reset();
}

}  // namespace tolvo_keys
