#include "tolvo_keys/listener.hpp"

#include <cstdio>
#include <cstdlib>

#include "classify.hpp"
#include "platform/thread/thread.hpp"

namespace tolvo_keys {

using platform::channel::RecvError;
using namespace std::chrono_literals;

namespace detail {

// The body of a listener thread. `started` gets the outcome of installing
// the hooks before the loop runs, so the caller learns of a dead listener.
void listener_thread_main(std::shared_ptr<std::atomic<bool>> running, platform::channel::Sender<KeyEvent> sender,
                          std::shared_ptr<BlockingSet> blocking, platform::input::HookHostFactory factory,
                          platform::channel::OneshotSender<std::optional<HotkeyError>> started) {
  auto fail = [&](const std::string& line_start, const std::string& text) {
    std::fprintf(stderr, "%s%s\n", line_start.c_str(), text.c_str());
    (void)started.send(HotkeyError{HotkeyError::Kind::Platform, text});
  };
  auto made = factory();
  if (!made) {
    // Without a host there is no keyboard hook either.
    fail("Failed to install keyboard hook: ", made.error());
    return;
  }
  auto& host = **made;
  hook_state() = HookState{std::move(sender), blocking, &host, {}, false, false};
  rearm_requested() = false;
  Hooks hooks;
  auto keyboard = host.install_keyboard_hook(keyboard_hook_proc);
  if (!keyboard) {
    hook_state().reset();
    fail("Failed to install keyboard hook: ", keyboard.error());
    return;
  }
  auto mouse = host.install_mouse_hook(mouse_hook_proc);
  if (!mouse) {
    host.remove_hook(*keyboard);
    hook_state().reset();
    fail("Failed to install mouse hook: ", mouse.error());
    return;
  }
  hooks = {*keyboard, *mouse};
  // The blocking set as it stands is in force before the start is
  // reported, so keys blocked from the outset never slip through to the
  // focused window in the first moments.
  std::optional<std::uint64_t> seen_changes;
  update_swallow_candidates(host, blocking, seen_changes);
  (void)started.send(std::nullopt);

  const bool watcher = create_system_watcher(host);
  while (running->load()) {
    update_swallow_candidates(host, blocking, seen_changes);
    const auto pumped = pump_listener_messages(host);
    if (pumped.quit) break;
    if (pumped.resync && hook_state()) current_modifiers(*hook_state());
    const bool rearm = pumped.rearm || std::exchange(rearm_requested(), false);
    if (rearm) {
      if (reinstall_hooks(host, hooks))
        std::fputs("tolvo-keys: re-armed hooks after session/power change\n", stderr);
      else
        std::fputs("tolvo-keys: failed to re-install hooks after session/power change\n", stderr);
    }
    host.wait_for_input(10ms);
  }
  if (watcher) host.destroy_system_watcher();
  host.remove_hook(hooks.keyboard);
  host.remove_hook(hooks.mouse);
  hook_state().reset();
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
  }
  return *this;
}

KeyListener::~KeyListener() { stop_key_listener(*this); }

std::expected<KeyListener, HotkeyError> spawn_key_listener(std::shared_ptr<BlockingSet> blocking,
                                                           platform::input::HookHostFactory host_factory) {
  auto [tx, rx] = platform::channel::unbounded<KeyEvent>();
  auto [started_tx, started_rx] = platform::channel::oneshot<std::optional<HotkeyError>>();
  KeyListener listener;
  listener.running_ = std::make_shared<std::atomic<bool>>(true);
  listener.blocking_ = blocking;
  listener.events_ = std::move(rx);
  auto thread = platform::thread::spawn(
      "tolvo-keys", [running = listener.running_, tx = std::move(tx), blocking, factory = std::move(host_factory),
                     started = std::move(started_tx)]() mutable {
        detail::listener_thread_main(std::move(running), std::move(tx), std::move(blocking), std::move(factory),
                                     std::move(started));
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

void stop_key_listener(KeyListener& listener) {
  if (listener.running_) listener.running_->store(false);
  if (listener.thread_.joinable()) listener.thread_.join();
}

}  // namespace tolvo_keys
