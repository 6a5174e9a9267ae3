#include "tolvo_keys/listener.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "classify.hpp"
#include "platform/thread/thread.hpp"

namespace tolvo_keys {

using platform::channel::RecvError;
using namespace std::chrono_literals;

// The handover point of one listener thread, shared with its successor.
class HostHandover {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  // A successor waits for the host.
  bool wanted = false;
  // The thread has ended; `host` holds the host when it was handed over.
  bool ended = false;
  std::unique_ptr<platform::input::HookHost> host;
  // The successor has its hooks on the host handed over, or gave up on it.
  bool taken = false;
};

namespace {

// How long a stopping listener waits for its successor to have its hooks in
// place. The successor wakes at once; this only bounds a stuck one.
constexpr auto kTakeOverBound = 2s;

}  // namespace

namespace detail {

// The body of a listener thread. `started` gets the outcome of installing
// the hooks before the loop runs, so the caller learns of a dead listener;
// a successor reports at once while its predecessor runs.
void listener_thread_main(std::shared_ptr<std::atomic<bool>> running, platform::channel::Sender<KeyEvent> sender,
                          std::shared_ptr<BlockingSet> blocking, platform::input::HookHostFactory factory,
                          platform::channel::OneshotSender<std::optional<HotkeyError>> started,
                          std::shared_ptr<HostHandover> own, std::shared_ptr<HostHandover> predecessor) {
  std::unique_ptr<platform::input::HookHost> host;
  bool hand_over = false;
  bool reported = false;
  auto report = [&](std::optional<HotkeyError> outcome) {
    if (!std::exchange(reported, true)) (void)started.send(std::move(outcome));
  };
  // However the thread ends, the predecessor stops waiting for it and a
  // successor learns whether a host is on its way.
  struct Leave {
    std::function<void()> run;
    ~Leave() { run(); }
  } leave{[&] {
    if (predecessor) {
      std::lock_guard lock(predecessor->mutex);
      predecessor->wanted = false;
      predecessor->taken = true;
      predecessor->changed.notify_all();
    }
    std::unique_lock lock(own->mutex);
    own->ended = true;
    if (hand_over && own->wanted) {
      own->host = std::move(host);
      own->changed.notify_all();
      own->changed.wait_for(lock, kTakeOverBound, [&] { return own->taken; });
    } else {
      own->changed.notify_all();
    }
  }};
  auto fail = [&](const std::string& line_start, const std::string& text) {
    std::fprintf(stderr, "%s%s\n", line_start.c_str(), text.c_str());
    report(HotkeyError{HotkeyError::Kind::Platform, text});
  };

  if (predecessor) {
    std::unique_lock lock(predecessor->mutex);
    if (!predecessor->ended) {
      report(std::nullopt);
      while (!predecessor->ended && running->load()) predecessor->changed.wait_for(lock, 10ms);
      // Stopped before the handover: the host stays the predecessor's.
      if (!predecessor->ended) return;
    }
    host = std::move(predecessor->host);
  }
  if (!host) {
    auto made = factory();
    if (!made) {
      // Without a host there is no keyboard hook either.
      fail("Failed to install keyboard hook: ", made.error());
      return;
    }
    host = std::move(*made);
  }
  hook_state() = HookState{std::move(sender), blocking, host.get(), {}, false, false};
  rearm_requested() = false;
  Hooks hooks;
  auto keyboard = host->install_keyboard_hook(keyboard_hook_proc);
  if (!keyboard) {
    hook_state().reset();
    fail("Failed to install keyboard hook: ", keyboard.error());
    return;
  }
  auto mouse = host->install_mouse_hook(mouse_hook_proc);
  if (!mouse) {
    host->remove_hook(*keyboard);
    hook_state().reset();
    fail("Failed to install mouse hook: ", mouse.error());
    return;
  }
  hooks = {*keyboard, *mouse};
  // The blocking set as it stands is in force before the start is
  // reported, so keys blocked from the outset never slip through to the
  // focused window in the first moments.
  std::optional<std::uint64_t> seen_changes;
  update_swallow_candidates(*host, blocking, seen_changes);
  report(std::nullopt);
  if (predecessor) {
    std::lock_guard lock(predecessor->mutex);
    predecessor->taken = true;
    predecessor->changed.notify_all();
  }

  const bool watcher = create_system_watcher(*host);
  bool lost = false;
  while (running->load()) {
    update_swallow_candidates(*host, blocking, seen_changes);
    const auto pumped = pump_listener_messages(*host);
    if (pumped.quit) {
      lost = true;
      break;
    }
    if (pumped.resync && hook_state()) current_modifiers(*hook_state());
    const bool rearm = pumped.rearm || std::exchange(rearm_requested(), false);
    if (rearm) {
      if (reinstall_hooks(*host, hooks))
        std::fputs("tolvo-keys: re-armed hooks after session/power change\n", stderr);
      else
        std::fputs("tolvo-keys: failed to re-install hooks after session/power change\n", stderr);
    }
    host->wait_for_input(10ms);
  }
  if (watcher) host->destroy_system_watcher();
  host->remove_hook(hooks.keyboard);
  host->remove_hook(hooks.mouse);
  hook_state().reset();
  // A lost display is no host to hand over; its grabs went with it.
  hand_over = !lost;
}

}  // namespace detail

std::string describe(const KeyEvent& e) {
  std::string out = e.is_key_down ? "press " : "release ";
  if (e.changed_modifier) out += display_modifiers(*e.changed_modifier);
  if (e.key) out += key_name(*e.key);
  out += " (held " + (e.modifiers.empty() ? std::string("none") : display_modifiers(e.modifiers)) + ")";
  return out;
}

KeyListener& KeyListener::operator=(KeyListener&& other) noexcept {
  if (this != &other) {
    stop_key_listener(*this);
    events_ = std::move(other.events_);
    running_ = std::move(other.running_);
    thread_ = std::move(other.thread_);
    blocking_ = std::move(other.blocking_);
    handover_ = std::move(other.handover_);
  }
  return *this;
}

KeyListener::~KeyListener() { stop_key_listener(*this); }

std::expected<KeyListener, HotkeyError> spawn_key_listener(std::shared_ptr<BlockingSet> blocking,
                                                           platform::input::HookHostFactory host_factory) {
  return spawn_key_listener_after(nullptr, std::move(blocking), std::move(host_factory));
}

std::expected<KeyListener, HotkeyError> spawn_key_listener_after(const KeyListener& predecessor,
                                                                 std::shared_ptr<BlockingSet> blocking,
                                                                 platform::input::HookHostFactory host_factory) {
  return spawn_key_listener_after(ListenerAccess::handover(predecessor), std::move(blocking), std::move(host_factory));
}

std::expected<KeyListener, HotkeyError> spawn_key_listener_after(std::shared_ptr<HostHandover> predecessor,
                                                                 std::shared_ptr<BlockingSet> blocking,
                                                                 platform::input::HookHostFactory host_factory) {
  auto [tx, rx] = platform::channel::unbounded<KeyEvent>();
  auto [started_tx, started_rx] = platform::channel::oneshot<std::optional<HotkeyError>>();
  KeyListener listener;
  listener.running_ = std::make_shared<std::atomic<bool>>(true);
  listener.blocking_ = blocking;
  listener.events_ = std::move(rx);
  listener.handover_ = std::make_shared<HostHandover>();
  if (predecessor) {
    std::lock_guard lock(predecessor->mutex);
    predecessor->wanted = true;
    predecessor->taken = false;
  }
  auto thread = platform::thread::spawn(
      "tolvo-keys", [running = listener.running_, tx = std::move(tx), blocking, factory = std::move(host_factory),
                     started = std::move(started_tx), own = listener.handover_,
                     predecessor = std::move(predecessor)]() mutable {
        detail::listener_thread_main(std::move(running), std::move(tx), std::move(blocking), std::move(factory),
                                     std::move(started), std::move(own), std::move(predecessor));
      });
  if (!thread) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  listener.thread_ = std::move(*thread);
  auto outcome = started_rx.recv();
  if (!outcome) {
    // The thread ended without a word; treat it as a failed start.
    stop_key_listener(listener);
    return std::unexpected(HotkeyError{HotkeyError::Kind::Platform, "key listener thread ended at start"});
  }
  if (*outcome) {
    stop_key_listener(listener);
    return std::unexpected(**outcome);
  }
  return listener;
}

std::expected<KeyEvent, RecvError> poll_capture_event(KeyListener& listener) { return listener.events_.try_recv(); }

std::expected<KeyEvent, RecvError> wait_capture_event(KeyListener& listener, std::chrono::nanoseconds timeout) {
  return listener.events_.recv_for(timeout);
}

void stop_key_listener(KeyListener& listener) {
  if (listener.running_) listener.running_->store(false);
  if (listener.thread_.joinable()) listener.thread_.join();
}

}  // namespace tolvo_keys
