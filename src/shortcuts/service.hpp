// The shortcut service: the application's side of the global hotkeys. At
// start it checks the four bindings, starts the hotkey listener and
// registers transcribe, undo and repeat (the cancel key only while a
// recording or a recognition runs). Its event thread hands every hotkey
// event to the activation logic and the recording command, or to the undo
// and repeat actions; a watchdog rebuilds the listener while nothing runs.
// The last start or registration failure is kept as the hotkey error.
//
// Locks: `ShortcutState`, then the listener, then the error. The capture
// mutex is never held with another. Nothing is emitted or joined under a
// lock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"
#include "platform/input/hook_host.hpp"
#include "settings/settings.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "shortcuts/state.hpp"
#include "shortcuts/threads.hpp"
#include "tolvo_keys/keys.hpp"
#include "tolvo_keys/manager.hpp"

namespace vocarin::shortcuts {

enum class ShortcutAction { undo = 0, repeat = 1, other = 2 };

inline constexpr const char* kEmptyHotkey = "Сочетание клавиш не может быть пустым";
inline constexpr const char* kHotkeysMustDiffer = "Все сочетания клавиш должны отличаться";

// The watchdog's first rebuild comes this long after the start, the later
// ones this far apart.
inline constexpr std::chrono::seconds kWatchdogFirst{30};
inline constexpr std::chrono::seconds kWatchdogPeriod{60};

// A binding text as a hotkey: trimmed, parsed, and not one of the
// combinations the system keeps for itself.
std::expected<tolvo_keys::Hotkey, std::string> validate_hotkey(std::string_view text);

// Checks the four bindings and brings the registrations in line with them.
// A refusal changes no registration and leaves the error as it was; a
// success clears the error. A slot whose new hotkey is registered now (in
// any of the transcribe, undo and repeat slots) takes that registration
// over, so that exchanging two bindings works.
std::expected<void, std::string> register_bindings(ShortcutRecord& record, const settings::ShortcutBindings& bindings);

// A copy of the hotkey error; nothing while the hotkeys work.
std::optional<std::string> shortcut_status(ShortcutRecord& record);

// Undo or repeat when that binding is registered under the id; other for
// everything else (transcribe and cancel).
ShortcutAction classify_hotkey(ShortcutRecord& record, tolvo_keys::HotkeyId id);

// Starts the undo or repeat action on a thread of its own.
void spawn_shortcut_action(const desktop::AppHandle& app, ShortcutAction action);
using ActionSpawner = std::function<void(const desktop::AppHandle&, ShortcutAction)>;

// The body of the event thread: polls the listener, sleeping 10 ms only
// when nothing waited, until the threads are halted.
void shortcut_event_loop(const std::shared_ptr<ShortcutRecord>& record, const desktop::AppHandle& app,
                         const ActionSpawner& spawn_action, const ServiceThreads& threads);

// One watchdog step: while nothing runs, a new listener with the current
// registrations replaces the old one, taking over its host as the old one
// stops, so the grabs never lapse. An error text when that failed (the old
// listener then stays).
std::expected<void, std::string> shortcuts_rearm(ShortcutRecord& record);

// The body of the watchdog thread: the first step after 30 s, then one
// every 60 s; failures go to standard error.
void shortcut_watchdog_loop(ShortcutRecord& record, platform::clock::Sleeper& sleeper, const ServiceThreads& threads);

class ShortcutServiceImpl final : public vocarin::ShortcutService {
 public:
  ShortcutServiceImpl(std::shared_ptr<ShortcutRecord> record, std::shared_ptr<ServiceThreads> threads);
  // Ends the threads (bounded); in the program the service is never
  // destroyed.
  ~ShortcutServiceImpl() override;

  std::expected<void, std::string> register_bindings(const BindingTexts& bindings) override;
  std::optional<std::string> shortcut_status() const override;
  std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle& app) override;
  std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle& app) override;
  void toggle_recording_from_tray(const desktop::AppHandle& app) override;

  const std::shared_ptr<ShortcutRecord>& record() const { return record_; }
  // Threads of the service running now (event, watchdog, capture).
  int running_threads() const { return threads_->running(); }
  // Ends the capture and the service's threads, calling `wake` while it
  // waits (a test releases its held sleeper there). For tests.
  bool halt(const std::function<void()>& wake = {},
            std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::shared_ptr<ShortcutRecord> record_;
  std::shared_ptr<ServiceThreads> threads_;
};

struct ShortcutOptions {
  // Where the listeners' hooks come from: X11 in the program.
  platform::input::HookHostFactory host_factory = tolvo_keys::default_host_factory();
  const platform::clock::Clock* clock = &platform::clock::boot_clock();
  // The watchdog's waits.
  platform::clock::Sleeper* sleeper = &platform::clock::real_sleeper();
  ActionSpawner spawn_action = spawn_shortcut_action;
};

// Never fails: a listener that cannot start, or bindings that cannot be
// registered, end in the service's error. With a listener, the event and
// watchdog threads are started.
std::shared_ptr<ShortcutServiceImpl> start_shortcuts(const desktop::AppHandle& app,
                                                     const settings::ShortcutBindings& bindings,
                                                     ShortcutOptions options);


}  // namespace vocarin::shortcuts
