/*
 * Turns raw keyboard and mouse records into KeyEvents on the listener's channel and decides
 * whether each input is swallowed. The hook procedures find their HookState through a thread-local
 * slot, so they must run on the thread that filled it. A record is checked for modifiers first;
 * for other input the tracked modifiers are synchronised with the host, then the key or button is
 * named and matched against the blocking set. The same naming functions are handed to the host as
 * swallow candidates, so its preselection and the verdicts here agree on what a record means.
 */
#include "classify.hpp"

#include <cstdio>
#include <utility>

#include "platform/input/vk.hpp"

namespace tolvo_keys::detail {

using namespace platform::input;

// Hook procedures receive nothing but a record, so their state has to be reachable without an
// argument. While the optional is empty, they let all input through.
std::optional<HookState>& hook_state() {
  thread_local std::optional<HookState> state;
  return state;
}

bool& rearm_requested() {
  thread_local bool flag = false;
  return flag;
}

namespace {

// Windows reports AltGr as a left Ctrl with this scan code followed by right Alt. Recognising it
// keeps AltGr from counting as Ctrl+Alt.
constexpr std::uint32_t ALTGR_CTRL_SCAN = 0x21D;

// Keys named by physical position. This table is consulted before VK_KEYS for punctuation, because
// layouts assign the punctuation virtual keys to different positions.
constexpr std::pair<std::uint32_t, Key> SCAN_KEYS[] = {
    {0x0C, Key::Minus},     {0x0D, Key::Equal},     {0x1A, Key::LeftBracket}, {0x1B, Key::RightBracket},
    {0x27, Key::Semicolon}, {0x28, Key::Quote},     {0x29, Key::Grave},       {0x2B, Key::Backslash},
    {0x33, Key::Comma},     {0x34, Key::Period},    {0x35, Key::Slash},       {0x56, Key::Section},
};

// Fallback by virtual key, for keys outside the computed ranges. The VK_OEM entries are reached
// when the scan code is not in SCAN_KEYS or the record is extended.
constexpr std::pair<std::uint32_t, Key> VK_KEYS[] = {
    {VK_CANCEL, Key::Pause},
    {VK_PAUSE, Key::Pause},
    {VK_BACK, Key::Delete},
    {VK_TAB, Key::Tab},
    {VK_CLEAR, Key::KeypadClear},
    {VK_CAPITAL, Key::CapsLock},
    {VK_ESCAPE, Key::Escape},
    {VK_SPACE, Key::Space},
    {VK_PRIOR, Key::PageUp},
    {VK_NEXT, Key::PageDown},
    {VK_END, Key::End},
    {VK_HOME, Key::Home},
    {VK_LEFT, Key::Left},
    {VK_UP, Key::Up},
    {VK_RIGHT, Key::Right},
    {VK_DOWN, Key::Down},
    {VK_SNAPSHOT, Key::PrintScreen},
    {VK_INSERT, Key::Insert},
    {VK_DELETE, Key::ForwardDelete},
    {VK_APPS, Key::ContextMenu},
    {VK_MULTIPLY, Key::KeypadMultiply},
    {VK_ADD, Key::KeypadPlus},
    {VK_SUBTRACT, Key::KeypadMinus},
    {VK_DECIMAL, Key::KeypadDecimal},
    {VK_DIVIDE, Key::KeypadDivide},
    {VK_NUMLOCK, Key::NumLock},
    {VK_SCROLL, Key::ScrollLock},
    {VK_MEDIA_NEXT_TRACK, Key::NextTrack},
    {VK_MEDIA_PREV_TRACK, Key::PrevTrack},
    {VK_MEDIA_STOP, Key::Stop},
    {VK_MEDIA_PLAY_PAUSE, Key::PlayPause},
    {VK_OEM_1, Key::Semicolon},
    {VK_OEM_PLUS, Key::Equal},
    {VK_OEM_COMMA, Key::Comma},
    {VK_OEM_MINUS, Key::Minus},
    {VK_OEM_PERIOD, Key::Period},
    {VK_OEM_2, Key::Slash},
    {VK_OEM_3, Key::Grave},
    {VK_OEM_8, Key::Grave},
    {VK_OEM_4, Key::LeftBracket},
    {VK_OEM_5, Key::Backslash},
    {VK_OEM_6, Key::RightBracket},
    {VK_OEM_7, Key::Quote},
    {VK_OEM_102, Key::Section},
};

bool is_punctuation_vk(std::uint32_t vk) {
  return (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

// The combined mask makes has() true if any one of the four flags is held.
bool holds_win_or_alt(Modifiers m) { return m.has(Modifiers::SUPER | Modifiers::ALT); }

void send(HookState& state, KeyEvent event) {
  // A receiver that is gone is not an error: the event is dropped.
  (void)state.sender.send(std::move(event));
}

// Windows opens a menu when Alt or Win is released with no other key seen in between, and a
// swallowed key is not seen. One mask is requested per hold; menu_mask_sent is cleared once
// neither Win nor Alt is held.
void menu_mask_rule(HookState& state, Verdict& v) {
  if (holds_win_or_alt(state.modifiers) && v.swallow && !state.menu_mask_sent) {
    state.menu_mask_sent = true;
    v.send_menu_mask = true;
  }
}

bool is_tagged(std::uintptr_t extra_info) { return extra_info == static_cast<std::uintptr_t>(INJECTED_TAG); }

}  // namespace

// Gives 0 for a record that is not a modifier. The unsided virtual keys count as the left one.
std::uint32_t modifier_of_record(const KeyboardRecord& r) {
  switch (r.vk) {
    case VK_SHIFT:
    case VK_LSHIFT: return Modifiers::SHIFT_LEFT;
    case VK_RSHIFT: return Modifiers::SHIFT_RIGHT;
    case VK_CONTROL:
    case VK_LCONTROL: return r.vk == VK_LCONTROL && r.scan == ALTGR_CTRL_SCAN ? 0 : Modifiers::CTRL_LEFT;
    case VK_RCONTROL: return Modifiers::CTRL_RIGHT;
    case VK_MENU:
    case VK_LMENU: return Modifiers::ALT_LEFT;
    case VK_RMENU: return Modifiers::ALT_RIGHT;
    case VK_LWIN: return Modifiers::SUPER_LEFT;
    case VK_RWIN: return Modifiers::SUPER_RIGHT;
    default: return 0;
  }
}

// Position wins over virtual key for punctuation: VK_OEM_1 with scan 0x1A gives LeftBracket,
// although VK_KEYS maps VK_OEM_1 to Semicolon.
std::optional<Key> key_of_record(const KeyboardRecord& r) {
  const bool extended = (r.flags & LLKHF_EXTENDED) != 0;
  if (is_punctuation_vk(r.vk) && !extended)
    for (const auto& [scan, key] : SCAN_KEYS)
      if (scan == r.scan) return key;
  // The computed ranges rely on Key listing these names consecutively: 0x43 is A + 2, hence C.
  // Reordering the enum would break them.
  if (r.vk >= 0x41 && r.vk <= 0x5A) return static_cast<Key>(static_cast<int>(Key::A) + (r.vk - 0x41));
  if (r.vk >= 0x30 && r.vk <= 0x39) return static_cast<Key>(static_cast<int>(Key::Num0) + (r.vk - 0x30));
  if (r.vk >= VK_F1 && r.vk <= VK_F24) return static_cast<Key>(static_cast<int>(Key::F1) + (r.vk - VK_F1));
  if (r.vk >= VK_NUMPAD0 && r.vk <= VK_NUMPAD0 + 9)
    return static_cast<Key>(static_cast<int>(Key::Keypad0) + (r.vk - VK_NUMPAD0));
  // Both Enter keys share one virtual key; the extended flag tells them apart.
  if (r.vk == VK_RETURN) return extended ? Key::KeypadEnter : Key::Return;
  for (const auto& [vk, key] : VK_KEYS)
    if (vk == r.vk) return key;
  return std::nullopt;
}

std::optional<Key> button_of_record(const MouseRecord& r) {
  switch (r.message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: return Key::MouseLeft;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: return Key::MouseRight;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: return Key::MouseMiddle;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP: {
      // The high word names the side button: 0x00020000 shifts down to 2, XBUTTON2.
      const std::uint32_t which = r.mouse_data >> 16;
      if (which == XBUTTON1) return Key::MouseX1;
      if (which == XBUTTON2) return Key::MouseX2;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Scans the set instead of looking up the hash, since a hotkey may accept either side of a
// modifier and so need not equal the held flags. An absent key matches hotkeys made of modifiers
// alone.
bool match_registered_hotkey(const std::shared_ptr<BlockingSet>& blocking, Modifiers modifiers,
                             std::optional<Key> key) {
  if (!blocking) return false;
  std::lock_guard lock(blocking->mutex);
  if (blocking->suspended) return false;
  for (const auto& h : blocking->hotkeys)
    if (h.key == key && modifiers_match(h.modifiers, modifiers)) return true;
  return false;
}

// Corrects the tracked flags when modifier records were missed. Flags no longer held are dropped
// with a release event each; newly held ones are added without an event. Tracked Ctrl+Alt (12)
// against held Alt+Shift (10) sends a Ctrl release with 8 left, then adds 2, ending at 10. Fn is
// not queried and stays as it was.
void current_modifiers(HookState& state) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> ORDER[] = {
      {VK_LWIN, Modifiers::SUPER_LEFT},    {VK_RWIN, Modifiers::SUPER_RIGHT},  {VK_LSHIFT, Modifiers::SHIFT_LEFT},
      {VK_RSHIFT, Modifiers::SHIFT_RIGHT}, {VK_LCONTROL, Modifiers::CTRL_LEFT}, {VK_RCONTROL, Modifiers::CTRL_RIGHT},
      {VK_LMENU, Modifiers::ALT_LEFT},     {VK_RMENU, Modifiers::ALT_RIGHT},
  };
  std::uint32_t held = 0;
  for (const auto& [vk, flag] : ORDER)
    if (state.host != nullptr && state.host->async_key_down(vk)) held |= flag;
  // Must precede the additions below: a stale AltGr mark would hide a real left Ctrl.
  if (state.altgr_ctrl_down && !(held & Modifiers::CTRL_LEFT)) state.altgr_ctrl_down = false;
  for (const auto& [vk, flag] : ORDER) {
    if (state.modifiers.has(flag) && !(held & flag)) {
      state.modifiers.bits &= ~flag;
      send(state, KeyEvent{Modifiers{flag}, state.modifiers, false, std::nullopt});
    }
  }
  std::uint32_t add = held & ~state.modifiers.bits;
  if (state.altgr_ctrl_down) add &= ~Modifiers::CTRL_LEFT;
  state.modifiers.bits |= add;
  if (!holds_win_or_alt(state.modifiers)) state.menu_mask_sent = false;
}

Verdict classify_keyboard_event(HookState& state, const KeyboardRecord& r) {
  Verdict v;
  // Our own injected input (pastes, typed text, the menu mask) is never a
  // hotkey: classifying it would let a binding equal to a chord we send
  // swallow our own paste and fire again.
  if (is_tagged(r.extra_info)) return v;
  const bool down = r.message == WM_KEYDOWN || r.message == WM_SYSKEYDOWN;
  // The Ctrl half of AltGr is remembered for current_modifiers, but passes through without an
  // event or a flag.
  if (r.vk == VK_LCONTROL && r.scan == ALTGR_CTRL_SCAN) {
    state.altgr_ctrl_down = down;
    return v;
  }
  if (const std::uint32_t flag = modifier_of_record(r); flag != 0) {
    const Modifiers before = state.modifiers;
    Modifiers after{down ? (before.bits | flag) : (before.bits & ~flag)};
    // Auto-repeat of a held modifier leaves the flags unchanged, so it sends no second event.
    if (after != before) {
      state.modifiers = after;
      v.swallow = match_registered_hotkey(state.blocking, after, std::nullopt);
      menu_mask_rule(state, v);
      send(state, KeyEvent{Modifiers{flag}, after, down, std::nullopt});
    }
    if (!holds_win_or_alt(state.modifiers)) state.menu_mask_sent = false;
    return v;
  }
  // Runs before the match, so that the verdict uses the corrected flags and any missed releases
  // reach the channel ahead of this key.
  current_modifiers(state);
  const auto key = key_of_record(r);
  if (!key) return v;
  v.swallow = match_registered_hotkey(state.blocking, state.modifiers, key);
  menu_mask_rule(state, v);
  send(state, KeyEvent{std::nullopt, state.modifiers, down, key});
  return v;
}

Verdict classify_mouse_event(HookState& state, const MouseRecord& r) {
  Verdict v;
  current_modifiers(state);
  const auto key = button_of_record(r);
  if (!key) return v;
  // Plain left and right clicks pass unreported, even if such a hotkey is registered. Middle and
  // side buttons need no modifier.
  if ((key == Key::MouseLeft || key == Key::MouseRight) && state.modifiers.empty()) return v;
  const bool down = r.message == WM_LBUTTONDOWN || r.message == WM_RBUTTONDOWN || r.message == WM_MBUTTONDOWN ||
                    r.message == WM_XBUTTONDOWN;
  v.swallow = match_registered_hotkey(state.blocking, state.modifiers, key);
  menu_mask_rule(state, v);
  send(state, KeyEvent{std::nullopt, state.modifiers, down, key});
  return v;
}

namespace {

// A failed mask injection is logged and does not change the verdict.
bool finish(HookState& state, const Verdict& v) {
  if (v.send_menu_mask && state.host != nullptr && state.host->send_menu_mask() != 2)
    std::fputs("tolvo-keys: menu mask injection failed\n", stderr);
  return v.swallow;
}

}  // namespace

bool keyboard_hook_proc(const KeyboardRecord& record) {
  auto& state = hook_state();
  if (!state) return false;
  return finish(*state, classify_keyboard_event(*state, record));
}

bool mouse_hook_proc(const MouseRecord& record) {
  // Moves and wheel turns leave here, before classification would query the host for eight
  // modifier keys.
  switch (record.message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP: break;
    default: return false;
  }
  auto& state = hook_state();
  if (!state) return false;
  return finish(*state, classify_mouse_event(*state, record));
}

// Installs both new hooks before removing the old pair, so a failure leaves the old hooks and
// `hooks` untouched.
bool reinstall_hooks(HookHost& host, Hooks& hooks) {
  auto keyboard = host.install_keyboard_hook(keyboard_hook_proc);
  if (!keyboard) return false;
  auto mouse = host.install_mouse_hook(mouse_hook_proc);
  if (!mouse) {
    host.remove_hook(*keyboard);
    return false;
  }
  host.remove_hook(hooks.keyboard);
  host.remove_hook(hooks.mouse);
  hooks = {*keyboard, *mouse};
  return true;
}

PumpResult pump_listener_messages(HookHost& host) { return host.pump(); }

// Does nothing while the change counter equals `seen`; an empty `seen` forces the first hand-over.
// A suspended set yields an empty list, which replaces the previous candidates. The host is called
// after the lock is released, so registering a hotkey does not wait for it. In a combination, -1
// stands for no key.
void update_swallow_candidates(HookHost& host, const std::shared_ptr<BlockingSet>& blocking,
                               std::optional<std::uint64_t>& seen) {
  if (!blocking) return;
  SwallowCandidates candidates;
  {
    std::lock_guard lock(blocking->mutex);
    if (seen && *seen == blocking->changes) return;
    seen = blocking->changes;
    if (!blocking->suspended)
      for (const auto& h : blocking->hotkeys)
        candidates.combos.push_back({h.key ? static_cast<int>(*h.key) : -1, h.modifiers.bits});
  }
  candidates.key_of = [](const KeyboardRecord& r) {
    const auto key = key_of_record(r);
    return key ? static_cast<int>(*key) : -1;
  };
  candidates.modifier_of = modifier_of_record;
  candidates.button_of = [](const MouseRecord& r) {
    const auto key = button_of_record(r);
    return key ? static_cast<int>(*key) : -1;
  };
  host.set_swallow_candidates(candidates);
}

}  // namespace tolvo_keys::detail
