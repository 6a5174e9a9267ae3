#include "shortcuts/service.hpp"

#include <array>
#include <cstdio>
#include <format>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "paste/undo.hpp"
#include "settings/changes.hpp"
#include "shortcuts/activation.hpp"
#include "shortcuts/capture.hpp"
#include "shortcuts/recording.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::shortcuts {

using tolvo_keys::Hotkey;
using tolvo_keys::HotkeyId;
using tolvo_keys::hotkey_error_text;

namespace {

// The longest the event thread waits on the hotkey channel before it looks
// at the halt flag again; events wake it at once.
constexpr auto kHaltCheck = std::chrono::milliseconds(50);

// What the system keeps for itself, in the order they are checked.
const std::vector<Hotkey>& reserved_hotkeys() {
  static std::once_flag once;
  static std::vector<Hotkey> reserved;
  std::call_once(once, [] {
    for (const char* text : {"ctrl+alt+delete", "ctrl+shift+escape", "ctrl+escape", "alt+tab", "alt+escape", "alt+f4",
                             "super+l", "super+d", "super+tab"})
      reserved.push_back(*tolvo_keys::parse_hotkey(text));
  });
  return reserved;
}

std::string unavailable() { return std::string(kShortcutsUnavailable); }

}  // namespace

std::expected<Hotkey, std::string> validate_hotkey(std::string_view text) {
  const std::string trimmed = settings::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyHotkey));
  auto parsed = tolvo_keys::parse_hotkey(trimmed);
  if (!parsed)
    return std::unexpected(std::format("Некорректное сочетание «{}»: {}", trimmed, hotkey_error_text(parsed.error())));
  for (const Hotkey& reserved : reserved_hotkeys()) {
    if (*parsed == reserved) return std::unexpected(std::format("Сочетание «{}» зарезервировано Windows", trimmed));
  }
  return *parsed;
}

std::expected<void, std::string> register_bindings(ShortcutRecord& record, const settings::ShortcutBindings& b) {
  // transcribe, cancel, undo, repeat
  const std::array<const std::string*, 4> texts{&b.transcribe, &b.cancel, &b.undo, &b.repeat};
  std::array<Hotkey, 4> wanted;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto hotkey = validate_hotkey(*texts[i]);
    if (!hotkey) return std::unexpected(std::move(hotkey.error()));
    wanted[i] = *hotkey;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (wanted[i] == wanted[j]) return std::unexpected(std::string(kHotkeysMustDiffer));
    }
  }
  if (!record.has_listener()) {
    std::lock_guard lock(record.error_mutex);
    return std::unexpected(record.error.value_or(unavailable()));
  }

  std::lock_guard state_lock(record.state_mutex);
  std::lock_guard listener_lock(record.listener_mutex);
  if (!record.listener) return std::unexpected(unavailable());
  tolvo_keys::HotkeyManager& listener = *record.listener;
  ShortcutState& state = record.state;

  const std::array<std::optional<RegisteredBinding>*, 3> slots{&state.transcribe, &state.undo, &state.repeat};
  const std::array<std::size_t, 3> binding_of_slot{0, 2, 3};
  std::array<std::optional<RegisteredBinding>, 3> next;
  std::vector<HotkeyId> fresh;
  auto refuse = [&](const std::string& text, const tolvo_keys::HotkeyError& error) {
    for (const HotkeyId id : fresh) (void)tolvo_keys::unregister_hotkey(listener, id);
    return std::unexpected(std::format("Не удалось назначить «{}»: {}", text, hotkey_error_text(error)));
  };

  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::size_t binding = binding_of_slot[s];
    const Hotkey& hotkey = wanted[binding];
    // A hotkey registered now in any slot is taken over as it is: the
    // registry refuses a second registration of it, and releasing it first
    // would leave a gap if a later step failed.
    for (const auto* slot : slots) {
      if (*slot && (*slot)->hotkey == hotkey) next[s] = **slot;
    }
    if (next[s]) continue;
    auto id = tolvo_keys::register_hotkey(listener, hotkey);
    if (!id) return refuse(*texts[binding], id.error());
    fresh.push_back(*id);
    next[s] = RegisteredBinding{hotkey, *id};
  }

  const Hotkey& cancel = wanted[1];
  const bool cancel_changed = cancel != state.cancel_hotkey;
  std::optional<HotkeyId> new_cancel;
  if (cancel_changed && state.cancel.registered) {
    auto id = tolvo_keys::register_hotkey(listener, cancel);
    if (!id) return refuse(*texts[1], id.error());
    new_cancel = *id;
  }

  // Commit: the registrations no slot kept are released.
  for (const auto* slot : slots) {
    if (!*slot) continue;
    bool kept = false;
    for (const auto& n : next) kept = kept || n->id == (*slot)->id;
    if (!kept) (void)tolvo_keys::unregister_hotkey(listener, (*slot)->id);
  }
  for (std::size_t s = 0; s < slots.size(); ++s) *slots[s] = next[s];
  if (cancel_changed) {
    if (state.cancel.registered) {
      (void)tolvo_keys::unregister_hotkey(listener, state.cancel.id);
      state.cancel.id = *new_cancel;
    }
    state.cancel_hotkey = cancel;
  }
  std::lock_guard error_lock(record.error_mutex);
  record.error.reset();
  return {};
}

std::optional<std::string> shortcut_status(ShortcutRecord& record) {
  std::lock_guard lock(record.error_mutex);
  return record.error;
}

ShortcutAction classify_hotkey(ShortcutRecord& record, HotkeyId id) {
  std::lock_guard lock(record.state_mutex);
  if (record.state.undo && record.state.undo->id == id) return ShortcutAction::undo;
  if (record.state.repeat && record.state.repeat->id == id) return ShortcutAction::repeat;
  return ShortcutAction::other;
}

void spawn_shortcut_action(const desktop::AppHandle& app, ShortcutAction action) {
  if (action == ShortcutAction::other) return;
  const bool repeat = action == ShortcutAction::repeat;
  spawn_detached("shortcut action", [app, repeat] { paste::shortcut_action_thread(app, repeat); });
}

void shortcut_event_loop(const std::shared_ptr<ShortcutRecord>& record, const desktop::AppHandle& app,
                         const ActionSpawner& spawn_action, const ServiceThreads& threads) {
  if (!record->has_listener()) return;
  // The channel of the current listener, waited on without the listener's
  // lock, so that registrations never wait behind this thread. A listener
  // the watchdog replaced has stopped: its channel ends Closed, and the new
  // listener's is taken.
  std::shared_ptr<platform::channel::Receiver<tolvo_keys::HotkeyEvent>> events;
  while (!threads.halted()) {
    if (!events) {
      std::lock_guard lock(record->listener_mutex);
      if (record->listener) events = tolvo_keys::hotkey_events(*record->listener);
    }
    auto received = events ? events->recv_for(kHaltCheck) : std::unexpected(platform::channel::RecvError::Closed);
    if (!received) {
      if (received.error() == platform::channel::RecvError::Closed) {
        std::shared_ptr<platform::channel::Receiver<tolvo_keys::HotkeyEvent>> ended = std::move(events);
        {
          std::lock_guard lock(record->listener_mutex);
          if (record->listener) events = tolvo_keys::hotkey_events(*record->listener);
        }
        // The listener died and the watchdog has not replaced it yet.
        if (events == ended) {
          events.reset();
          std::this_thread::sleep_for(kHaltCheck);
        }
      }
      continue;
    }
    {
      // What a stopped listener still held is dropped with it.
      std::lock_guard lock(record->listener_mutex);
      if (!record->listener || tolvo_keys::hotkey_events(*record->listener) != events) {
        events.reset();
        continue;
      }
    }
    std::optional<tolvo_keys::HotkeyEvent> event = std::move(*received);
    // The settings window is capturing a new combination.
    if (record->capturing.load()) continue;
    const settings::Settings settings = settings::settings_snapshot(app);
    const bool press = event->state == tolvo_keys::HotkeyState::Pressed;
    switch (classify_hotkey(*record, event->id)) {
      case ShortcutAction::other:
        // The key's own time: the previous command (a start that loads the
        // microphone, say) may have kept this loop away from a quick release.
        if (auto command = transcribe_key_command(*record, event->id, event->state, settings.hold_threshold_ms,
                                                  settings.shortcut_activation, event->at))
          handle_recording_command(*record, app, *command);
        break;
      case ShortcutAction::undo:
        if (press) spawn_action(app, ShortcutAction::undo);
        break;
      case ShortcutAction::repeat:
        if (press) spawn_action(app, ShortcutAction::repeat);
        break;
    }
  }
}

std::expected<void, std::string> shortcuts_rearm(ShortcutRecord& record) {
  if (!record.has_listener()) return {};
  // Whichever listener goes (the old one, or a new one that could not take
  // the registrations) is stopped after the locks: stopping joins threads.
  std::optional<tolvo_keys::HotkeyManager> dropped;
  std::expected<void, std::string> outcome;
  {
    std::lock_guard state_lock(record.state_mutex);
    ShortcutState& state = record.state;
    if (state.activation.recording || state.cancel.registered || record.capturing.load()) return {};
    std::lock_guard listener_lock(record.listener_mutex);
    // The new listener takes the old one's host over when the old one is
    // dropped below: the grabs stay in place throughout, so a bound key
    // never reaches the focused window during a rebuild.
    auto made = tolvo_keys::spawn_listener_after(record.listener ? &*record.listener : nullptr, record.host_factory,
                                                 record.clock);
    if (!made)
      return std::unexpected(
          std::format("Не удалось перезапустить перехват клавиш: {}", hotkey_error_text(made.error())));
    const std::array<std::optional<RegisteredBinding>*, 3> slots{&state.transcribe, &state.undo, &state.repeat};
    std::array<std::optional<HotkeyId>, 3> ids;
    for (std::size_t s = 0; s < slots.size() && outcome; ++s) {
      if (!*slots[s]) continue;
      auto id = tolvo_keys::register_hotkey(*made, (*slots[s])->hotkey);
      if (id)
        ids[s] = *id;
      else
        outcome = std::unexpected(
            std::format("Не удалось перерегистрировать клавишу: {}", hotkey_error_text(id.error())));
    }
    if (outcome) {
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (ids[s]) (*slots[s])->id = *ids[s];
      }
      state.cancel = CancelRegistration{};
      dropped = std::exchange(record.listener, std::move(*made));
    } else {
      dropped = std::move(*made);
    }
  }
  dropped.reset();
  return outcome;
}

void shortcut_watchdog_loop(ShortcutRecord& record, platform::clock::Sleeper& sleeper, const ServiceThreads& threads) {
  sleeper.sleep_for(kWatchdogFirst);
  while (!threads.halted()) {
    if (auto rearmed = shortcuts_rearm(record); !rearmed)
      std::fprintf(stderr, "shortcuts watchdog: %s\n", rearmed.error().c_str());
    sleeper.sleep_for(kWatchdogPeriod);
  }
}

// ------------------------------------------------------------------ service

ShortcutServiceImpl::ShortcutServiceImpl(std::shared_ptr<ShortcutRecord> record, std::shared_ptr<ServiceThreads> threads)
    : record_(std::move(record)), threads_(std::move(threads)) {}

ShortcutServiceImpl::~ShortcutServiceImpl() { (void)halt({}, std::chrono::seconds(1)); }

std::expected<void, std::string> ShortcutServiceImpl::register_bindings(const BindingTexts& b) {
  return shortcuts::register_bindings(*record_, settings::ShortcutBindings{b.transcribe, b.cancel, b.undo, b.repeat});
}

std::optional<std::string> ShortcutServiceImpl::shortcut_status() const { return shortcuts::shortcut_status(*record_); }

std::expected<void, std::string> ShortcutServiceImpl::start_shortcut_capture(const desktop::AppHandle& app) {
  return shortcuts::start_shortcut_capture(*record_, app, threads_);
}

std::expected<void, std::string> ShortcutServiceImpl::stop_shortcut_capture(const desktop::AppHandle&) {
  shortcuts::stop_shortcut_capture(*record_);
  return {};
}

void ShortcutServiceImpl::toggle_recording_from_tray(const desktop::AppHandle& app) {
  shortcuts::toggle_recording_from_tray(*record_, app);
}

bool ShortcutServiceImpl::halt(const std::function<void()>& wake, std::chrono::milliseconds limit) {
  (void)stop_capture(*record_);
  return threads_->halt(wake, limit);
}

std::shared_ptr<ShortcutServiceImpl> start_shortcuts(const desktop::AppHandle& app,
                                                     const settings::ShortcutBindings& bindings,
                                                     ShortcutOptions options) {
  // An invalid cancel binding falls back to the default for the record; the
  // registration below still refuses the bindings and keeps its error.
  auto cancel = validate_hotkey(bindings.cancel);
  if (!cancel) cancel = validate_hotkey(settings::ShortcutBindings::defaults().cancel);

  std::optional<std::string> error;
  std::optional<tolvo_keys::HotkeyManager> listener;
  if (auto made = tolvo_keys::spawn_listener(options.host_factory, *options.clock))
    listener.emplace(std::move(*made));
  else
    error = std::format("Не удалось запустить перехват клавиш: {}", hotkey_error_text(made.error()));

  auto record = std::make_shared<ShortcutRecord>(std::move(listener), *cancel, *options.clock, options.host_factory);
  if (record->has_listener()) {
    if (auto registered = register_bindings(*record, bindings); !registered) error = std::move(registered.error());
  }
  {
    std::lock_guard lock(record->error_mutex);
    record->error = std::move(error);
  }

  auto threads = std::make_shared<ServiceThreads>();
  if (record->has_listener()) {
    threads->spawn("shortcut events", [record, app, spawn = std::move(options.spawn_action), t = threads.get()] {
      shortcut_event_loop(record, app, spawn, *t);
    });
    threads->spawn("shortcuts watchdog", [record, sleeper = options.sleeper, t = threads.get()] {
      shortcut_watchdog_loop(*record, *sleeper, *t);
    });
  }
  return std::make_shared<ShortcutServiceImpl>(std::move(record), std::move(threads));
}


}  // namespace vocarin::shortcuts
