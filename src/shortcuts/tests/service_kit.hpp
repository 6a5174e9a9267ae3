// The shortcut service started over the headless application of the
// shortcut kit: its hotkey listener on a host the test picks (the fake host
// by default), a test clock with a held sleeper for the watchdog, and the
// undo and repeat actions written to a list instead of run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "platform/input/fake/fake_host.hpp"
#include "platform/input/vk.hpp"
#include "shortcut_kit.hpp"
#include "shortcuts/service.hpp"

namespace vocarin::shortcuts::testing {

inline constexpr std::uint32_t kVkF9 = platform::input::VK_F1 + 8;

struct ServiceOptions {
  settings::ShortcutBindings bindings = settings::ShortcutBindings::defaults();
  std::function<void(settings::Settings&)> change;
  // Hosts of the hotkey listener; the fake host over `input` when empty.
  platform::input::HookHostFactory host_factory;
  Managed managed = [] {
    Managed m;
    m.record = false;
    return m;
  }();
};

class ServiceApp {
 public:
  explicit ServiceApp(ServiceOptions o = {}) : kit(o.managed, o.change) {
    ShortcutOptions options;
    options.host_factory = o.host_factory ? o.host_factory : platform::input::fake::factory(kit.input);
    options.clock = &kit.clock;
    options.sleeper = &sleeper;
    options.spawn_action = [this](const desktop::AppHandle&, ShortcutAction action) {
      std::lock_guard lock(mutex_);
      actions_.push_back(action);
    };
    service = start_shortcuts(kit.app(), o.bindings, std::move(options));
  }
  ~ServiceApp() {
    EXPECT_TRUE(service->halt([this] { sleeper.release_all(); }));
    EXPECT_EQ(service->running_threads(), 0);
  }

  ShortcutRecord& record() { return *service->record(); }
  std::vector<ShortcutAction> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

  // The registered hotkeys, as the listener swallows them, in text form.
  std::set<std::string> registered() {
    std::lock_guard lock(record().listener_mutex);
    std::set<std::string> out;
    if (!record().listener) return out;
    auto& blocking = *record().listener->blocking_set();
    std::lock_guard set_lock(blocking.mutex);
    for (const auto& h : blocking.hotkeys) out.insert(tolvo_keys::format_hotkey(h));
    return out;
  }
  // Tells listener generations apart (ids restart with each listener).
  const void* listener_identity() {
    std::lock_guard lock(record().listener_mutex);
    return record().listener ? record().listener->blocking_set().get() : nullptr;
  }
  ShortcutState state() {
    std::lock_guard lock(record().state_mutex);
    return record().state;
  }
  // A recording runs: the cancel key is armed as the activation logic does.
  void arm_cancel() {
    std::lock_guard lock(record().state_mutex);
    record().state.activation.recording = true;
    register_cancel_hotkey(record(), record().state);
  }
  void set_error(std::optional<std::string> text) {
    std::lock_guard lock(record().error_mutex);
    record().error = std::move(text);
  }

  // Input on the fake host, with the physical state kept in step.
  void key(std::uint32_t vk, bool down) {
    using namespace platform::input;
    const bool alt = vk == VK_LMENU || vk == VK_RMENU;
    kit.input->set_held(vk, down);
    kit.input->key(down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, 0,
                   (vk == VK_RCONTROL || vk == VK_RMENU) ? LLKHF_EXTENDED : 0);
  }
  void tap(std::uint32_t vk) {
    key(vk, true);
    key(vk, false);
  }
  // The "recording-command-event" payloads so far.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& e : kit.log.with_prefix("recording-command-event ")) out.push_back(e.substr(24));
    return out;
  }
  bool wait_commands(std::size_t n) {
    return eventually([&] { return commands().size() >= n; });
  }

  ShortcutApp kit;
  platform::clock::TestClock test_clock;
  platform::clock::TestSleeper sleeper{test_clock, true};
  std::shared_ptr<ShortcutServiceImpl> service;

 private:
  std::mutex mutex_;
  std::vector<ShortcutAction> actions_;
};

inline const std::string kStart = R"({"command":"start"})";
inline const std::string kStop = R"({"command":"stop"})";

}  // namespace vocarin::shortcuts::testing
