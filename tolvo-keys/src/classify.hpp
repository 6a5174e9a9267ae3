// The listener thread's inner parts: its thread-local state, the
// classifiers behind the hook procedures, and the watcher procedure.
#pragma once

#include <memory>
#include <optional>

#include "platform/channel/channel.hpp"
#include "platform/input/hook_host.hpp"
#include "tolvo_keys/listener.hpp"

namespace tolvo_keys::detail {

// Sent as a press and release to break a lone Win or Alt press-and-release,
// which would otherwise open the Start menu or a menu bar.
inline constexpr std::uint32_t MENU_MASK_VK = 0xE8;

struct HookState {
  platform::channel::Sender<KeyEvent> sender;
  std::shared_ptr<BlockingSet> blocking;
  platform::input::HookHost* host = nullptr;
  Modifiers modifiers;
  bool altgr_ctrl_down = false;
  bool menu_mask_sent = false;
};

// The state of the calling listener thread; empty outside one.
std::optional<HookState>& hook_state();
// Set by the watcher procedure, read and cleared by the loop.
bool& rearm_requested();

struct Verdict {
  bool swallow = false;
  bool send_menu_mask = false;
};

Verdict classify_keyboard_event(HookState& state, const platform::input::KeyboardRecord& record);
Verdict classify_mouse_event(HookState& state, const platform::input::MouseRecord& record);
bool match_registered_hotkey(const std::shared_ptr<BlockingSet>& blocking, Modifiers modifiers,
                             std::optional<Key> key);
void current_modifiers(HookState& state);

// The key of a keyboard record by the scan-code and VK tables (no state).
std::optional<Key> key_of_record(const platform::input::KeyboardRecord& record);
// The modifier flag of a keyboard record, 0 for none (AltGr's Ctrl is none).
std::uint32_t modifier_of_record(const platform::input::KeyboardRecord& record);
std::optional<Key> button_of_record(const platform::input::MouseRecord& record);

bool keyboard_hook_proc(const platform::input::KeyboardRecord& record);
bool mouse_hook_proc(const platform::input::MouseRecord& record);

struct Hooks {
  platform::input::HookHandle keyboard = 0, mouse = 0;
};
// Installs a fresh pair and removes the old one; on failure the old pair
// stays.
bool reinstall_hooks(platform::input::HookHost& host, Hooks& hooks);
platform::input::PumpResult pump_listener_messages(platform::input::HookHost& host);

bool create_system_watcher(platform::input::HookHost& host);
void system_watcher_wndproc(std::uint32_t message, std::uint32_t param);

// Hands the host the keys of the blocking set's hotkeys when it changed.
void update_swallow_candidates(platform::input::HookHost& host, const std::shared_ptr<BlockingSet>& blocking,
                               std::optional<std::uint64_t>& seen);

}  // namespace tolvo_keys::detail
