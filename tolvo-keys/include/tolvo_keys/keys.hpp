// Keys, sided modifiers and the hotkey text form of the bindings setting.
// Pure data and string handling: no threads, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvo_keys/error.hpp"

namespace tolvo_keys {

// Every key the listener can observe; the ordinal is the position in the
// table of display names (key_name).
enum class Key : std::uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section, Yen,
  JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};

inline constexpr std::size_t KEY_COUNT = 126;

// A set of sided modifier flags; a pair with both flags means either side.
struct Modifiers {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t SUPER_LEFT = 1, SHIFT_LEFT = 2, CTRL_LEFT = 4, ALT_LEFT = 8, FN = 16,
                                 SUPER_RIGHT = 32, SHIFT_RIGHT = 64, CTRL_RIGHT = 128, ALT_RIGHT = 256;
  static constexpr std::uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT, ALT = ALT_LEFT | ALT_RIGHT,
                                 SHIFT = SHIFT_LEFT | SHIFT_RIGHT, SUPER = SUPER_LEFT | SUPER_RIGHT;

  constexpr bool empty() const { return bits == 0; }
  constexpr bool has(std::uint32_t flag) const { return (bits & flag) != 0; }
  constexpr bool operator==(const Modifiers&) const = default;
};

struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;

  bool operator==(const Hotkey&) const = default;
};

// Names one registration; prints as "HotkeyId(3)".
struct HotkeyId {
  std::uint32_t value = 0;
  bool operator==(const HotkeyId&) const = default;
};
std::string to_string(HotkeyId id);

// The key's display name ("A", "F9", "Return", "MouseX1", ...).
std::string_view key_name(Key key);
// A key word (display name or alias, any case, trimmed), or UnknownKey.
std::expected<Key, HotkeyError> parse_key(std::string_view text);
// A modifier word (any case, not trimmed), or nothing.
std::optional<Modifiers> parse_modifier(std::string_view word);
// A hotkey text such as "ctrl+alt+z".
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text);
// The settings text: "ctrl+alt+z", "shift_left+f5", "f9"; Fn is never written.
std::string format_hotkey(const Hotkey& hotkey);
// Display texts for messages: "Ctrl+Opt+Z", "F9", "(none)".
std::string display_modifiers(Modifiers modifiers);
std::string display_hotkey(const Hotkey& hotkey);
// Whether the held flags satisfy a hotkey's modifiers.
bool modifiers_match(Modifiers wanted, Modifiers held);

}  // namespace tolvo_keys

template <>
struct std::hash<tolvo_keys::Hotkey> {
  std::size_t operator()(const tolvo_keys::Hotkey& h) const noexcept {
    const std::size_t key = h.key ? static_cast<std::size_t>(*h.key) + 1 : 0;
    return (static_cast<std::size_t>(h.modifiers.bits) << 8) ^ key;
  }
};

template <>
struct std::hash<tolvo_keys::HotkeyId> {
  std::size_t operator()(const tolvo_keys::HotkeyId& id) const noexcept { return id.value; }
};
