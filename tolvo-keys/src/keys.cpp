/*
 * Converts keys, modifiers and whole hotkeys between text and values, and decides whether the held
 * modifiers satisfy a hotkey. parse_hotkey splits its text on '+' and offers each part to
 * parse_modifier, then to parse_key. A modifier pair with both side bits set means "either side"
 * in parsing, formatting and matching alike. Constant tables serve both directions, so a change to
 * one of them affects what is read as well as what is written.
 */
#include "tolvo_keys/keys.hpp"

#include <array>
#include <utility>
#include <vector>

#include "platform/unicode/text.hpp"

namespace tolvo_keys {
namespace {

// Display names in ordinal order.
constexpr std::array<std::string_view, KEY_COUNT> KEY_NAMES = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "PlayPause", "Stop", "PrevTrack", "NextTrack",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Space", "Return", "Tab", "Escape", "Delete", "ForwardDelete", "Insert", "Pause", "Home", "End", "PageUp",
    "PageDown", "Left", "Right", "Up", "Down",
    "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`", "§", "¥",
    "JisUnderscore", "Eisu", "Kana",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4", "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9",
    "KeypadDecimal", "KeypadMultiply", "KeypadPlus", "KeypadClear", "KeypadDivide", "KeypadEnter", "KeypadMinus",
    "KeypadEquals", "KeypadComma",
    "CapsLock", "ScrollLock", "NumLock", "PrintScreen", "ContextMenu", "Dictation",
    "MouseLeft", "MouseRight", "MouseMiddle", "MouseX1", "MouseX2",
};

// Words accepted besides the lower-cased display names.
constexpr std::pair<std::string_view, Key> KEY_ALIASES[] = {
    {"num0", Key::Num0}, {"num1", Key::Num1}, {"num2", Key::Num2}, {"num3", Key::Num3}, {"num4", Key::Num4},
    {"num5", Key::Num5}, {"num6", Key::Num6}, {"num7", Key::Num7}, {"num8", Key::Num8}, {"num9", Key::Num9},
    {"enter", Key::Return},
    {"esc", Key::Escape},
    {"backspace", Key::Delete},
    {"del", Key::ForwardDelete},
    {"ins", Key::Insert},
    {"break", Key::Pause},
    {"leftarrow", Key::Left}, {"rightarrow", Key::Right}, {"uparrow", Key::Up}, {"downarrow", Key::Down},
    {"minus", Key::Minus},
    {"equal", Key::Equal}, {"equals", Key::Equal},
    {"leftbracket", Key::LeftBracket}, {"rightbracket", Key::RightBracket},
    {"backslash", Key::Backslash},
    {"semicolon", Key::Semicolon},
    {"quote", Key::Quote},
    {"comma", Key::Comma},
    {"period", Key::Period},
    {"slash", Key::Slash},
    {"grave", Key::Grave}, {"backtick", Key::Grave},
    {"section", Key::Section},
    {"yen", Key::Yen}, {"jisyen", Key::Yen},
    {"英数", Key::Eisu}, {"jiseisu", Key::Eisu},
    {"かな", Key::Kana}, {"jiskana", Key::Kana},
    {"keypad.", Key::KeypadDecimal},
    {"keypad*", Key::KeypadMultiply},
    {"keypad+", Key::KeypadPlus},
    {"keypad/", Key::KeypadDivide},
    {"keypad-", Key::KeypadMinus},
    {"keypad=", Key::KeypadEquals},
    {"keypad,", Key::KeypadComma},
    {"caps", Key::CapsLock},
    {"scroll", Key::ScrollLock},
    {"prtsc", Key::PrintScreen}, {"sysrq", Key::PrintScreen},
    {"apps", Key::ContextMenu}, {"menu", Key::ContextMenu}, {"application", Key::ContextMenu},
    {"globe", Key::Dictation}, {"voice", Key::Dictation},
    {"lmb", Key::MouseLeft}, {"mouse1", Key::MouseLeft}, {"leftclick", Key::MouseLeft},
    {"rmb", Key::MouseRight}, {"mouse2", Key::MouseRight}, {"rightclick", Key::MouseRight},
    {"mmb", Key::MouseMiddle}, {"mouse3", Key::MouseMiddle}, {"middleclick", Key::MouseMiddle},
    {"back", Key::MouseX1}, {"mouse4", Key::MouseX1}, {"xbutton1", Key::MouseX1},
    {"forward", Key::MouseX2}, {"mouse5", Key::MouseX2}, {"xbutton2", Key::MouseX2},
};

// The literals are single side bits, each right bit being the left one shifted by five: 4 << 5 =
// 128 for Ctrl. They must equal the Modifiers constants used in PAIRS, or a parsed "lctrl" would
// be formatted and matched as something else.
constexpr std::pair<std::string_view, std::uint32_t> MODIFIER_WORDS[] = {
    {"ctrl", Modifiers::CTRL}, {"control", Modifiers::CTRL},
    {"lctrl", 4}, {"lcontrol", 4}, {"ctrlleft", 4}, {"ctrl_left", 4}, {"controlleft", 4}, {"control_left", 4},
    {"rctrl", 128}, {"rcontrol", 128}, {"ctrlright", 128}, {"ctrl_right", 128}, {"controlright", 128},
    {"control_right", 128},
    {"alt", Modifiers::ALT}, {"opt", Modifiers::ALT}, {"option", Modifiers::ALT},
    {"lalt", 8}, {"lopt", 8}, {"loption", 8}, {"altleft", 8}, {"alt_left", 8}, {"optleft", 8}, {"opt_left", 8},
    {"optionleft", 8}, {"option_left", 8},
    {"ralt", 256}, {"ropt", 256}, {"roption", 256}, {"altgr", 256}, {"altright", 256}, {"alt_right", 256},
    {"optright", 256}, {"opt_right", 256}, {"optionright", 256}, {"option_right", 256},
    {"shift", Modifiers::SHIFT},
    {"lshift", 2}, {"shiftleft", 2}, {"shift_left", 2},
    {"rshift", 64}, {"shiftright", 64}, {"shift_right", 64},
    {"cmd", Modifiers::SUPER}, {"command", Modifiers::SUPER}, {"meta", Modifiers::SUPER},
    {"super", Modifiers::SUPER}, {"win", Modifiers::SUPER}, {"windows", Modifiers::SUPER},
    {"lcmd", 1}, {"lcommand", 1}, {"cmdleft", 1}, {"cmd_left", 1}, {"commandleft", 1}, {"command_left", 1},
    {"metaleft", 1}, {"meta_left", 1}, {"superleft", 1}, {"super_left", 1}, {"winleft", 1}, {"win_left", 1},
    {"windowsleft", 1}, {"windows_left", 1},
    {"rcmd", 32}, {"rcommand", 32}, {"cmdright", 32}, {"cmd_right", 32}, {"commandright", 32},
    {"command_right", 32}, {"metaright", 32}, {"meta_right", 32}, {"superright", 32}, {"super_right", 32},
    {"winright", 32}, {"win_right", 32}, {"windowsright", 32}, {"windows_right", 32},
    {"fn", Modifiers::FN}, {"function", Modifiers::FN},
};

// The four pairs in the order of the texts: (left, right, settings word,
// display word).
struct Pair {
  std::uint32_t left, right;
  // With "_left" or "_right" added, the settings word must also stand in MODIFIER_WORDS, or
  // parse_hotkey would reject what format_hotkey writes.
  std::string_view word, display;
};
constexpr Pair PAIRS[] = {
    {Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "ctrl", "Ctrl"},
    {Modifiers::ALT_LEFT, Modifiers::ALT_RIGHT, "alt", "Opt"},
    {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "shift", "Shift"},
    {Modifiers::SUPER_LEFT, Modifiers::SUPER_RIGHT, "super", "Cmd"},
};

}  // namespace

std::string to_string(HotkeyId id) { return "HotkeyId(" + std::to_string(id.value) + ")"; }

// KEY_NAMES is indexed by ordinal, so it must keep the order of the enum. A value past its end
// gives an empty name.
std::string_view key_name(Key key) {
  const auto i = static_cast<std::size_t>(key);
  return i < KEY_COUNT ? KEY_NAMES[i] : std::string_view{};
}

// Ignores case and surrounding white space, so " Enter " gives Key::Return. The error carries the
// trimmed word in its original case, to show it as it was written.
std::expected<Key, HotkeyError> parse_key(std::string_view text) {
  const std::string trimmed = platform::unicode::trim_white_space(text);
  auto unknown = [&] { return std::unexpected(HotkeyError{HotkeyError::Kind::UnknownKey, trimmed}); };
  const std::string lower = platform::unicode::lower_case_key(trimmed);
  // No accepted word is longer than 14 bytes ("keypadmultiply").
  if (lower.size() > 14) return unknown();
  // Built once, on the first call to get this far; the language makes that initialisation
  // thread-safe. Index i is still the Key's ordinal.
  static const std::vector<std::string> lower_names = [] {
    std::vector<std::string> names;
    for (auto name : KEY_NAMES) names.push_back(platform::unicode::lower_case_key(name));
    return names;
  }();
  for (std::size_t i = 0; i < KEY_COUNT; ++i)
    if (lower_names[i] == lower) return static_cast<Key>(i);
  // Aliases are compared as stored, so a new one must already be lower case and fit the 14-byte
  // limit above to be found.
  for (const auto& [word, key] : KEY_ALIASES)
    if (word == lower) return key;
  return unknown();
}

// Does not trim, so the caller must do so first. An empty result is no error to parse_hotkey,
// which then tries the part as a key.
std::optional<Modifiers> parse_modifier(std::string_view word) {
  const std::string lower = platform::unicode::lower_case_key(word);
  for (const auto& [w, bits] : MODIFIER_WORDS)
    if (w == lower) return Modifiers{bits};
  return std::nullopt;
}

// "Ctrl_Left + a" gives modifier bits 4 and Key::A. Parts may come in any order and repeated
// modifiers merge, but a second key fails, even the same one. Every '+' separates, so the keypad's
// plus key is written "keypadplus" here.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text) {
  const std::string whole = platform::unicode::trim_white_space(text);
  if (whole.empty()) return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
  Hotkey hotkey;
  std::size_t start = 0;
  // The last part leaves start at size + 1, which ends the loop. After a trailing '+' start equals
  // size, which substr still accepts, giving an empty part.
  while (start <= whole.size()) {
    std::size_t end = whole.find('+', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = platform::unicode::trim_white_space(std::string_view(whole).substr(start, end - start));
    // Must advance before the continue below, or an empty part would repeat forever. Skipping such
    // parts makes "ctrl++a" equal to "ctrl+a".
    start = end + 1;
    if (part.empty()) continue;
    if (const auto mod = parse_modifier(part)) {
      hotkey.modifiers.bits |= mod->bits;
    } else if (hotkey.key) {
      return std::unexpected(HotkeyError{HotkeyError::Kind::InvalidFormat,
                                         "Multiple keys specified: already have a key, found '" + part + "'"});
    } else {
      // Runs only while no key is set, so "a+foo" reports multiple keys and not an unknown one.
      auto key = parse_key(part);
      if (!key) return std::unexpected(key.error());
      hotkey.key = *key;
    }
  }
  // Catches text made only of separators, such as "+", which passes the first check. Modifiers
  // without a key are a valid hotkey.
  if (!hotkey.key && hotkey.modifiers.empty())
    return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
  return hotkey;
}

// Modifiers come out in PAIRS order, however they were entered: both Ctrl bits, the right Alt bit
// and Key::A give "ctrl+alt_right+a".
std::string format_hotkey(const Hotkey& hotkey) {
  std::string out;
  for (const auto& p : PAIRS) {
    const bool l = hotkey.modifiers.has(p.left), r = hotkey.modifiers.has(p.right);
    if (!l && !r) continue;
    if (!out.empty()) out += '+';
    out += p.word;
    if (l != r) out += l ? "_left" : "_right";
  }
  if (hotkey.key) {
    if (!out.empty()) out += '+';
    out += platform::unicode::lower_case_key(key_name(*hotkey.key));
  }
  return out;
}

// Both Ctrl bits and the right Alt bit give "Ctrl+OptRight". No modifiers give an empty string,
// which callers must handle.
std::string display_modifiers(Modifiers modifiers) {
  std::string out;
  auto add = [&](std::string_view name) {
    if (!out.empty()) out += '+';
    out += name;
  };
  for (const auto& p : PAIRS) {
    const bool l = modifiers.has(p.left), r = modifiers.has(p.right);
    if (l && r) {
      add(p.display);
    } else if (l || r) {
      add(std::string(p.display) + (l ? "Left" : "Right"));
    }
  }
  if (modifiers.has(Modifiers::FN)) add("Fn");
  return out;
}

// "(none)" is for display only; parse_hotkey would reject it as an unknown key.
std::string display_hotkey(const Hotkey& hotkey) {
  const std::string mods = display_modifiers(hotkey.modifiers);
  if (hotkey.key) return mods.empty() ? std::string(key_name(*hotkey.key)) : mods + "+" + std::string(key_name(*hotkey.key));
  return mods.empty() ? "(none)" : mods;
}

bool modifiers_match(Modifiers wanted, Modifiers held) {
  for (const auto& p : PAIRS) {
    const bool wl = wanted.has(p.left), wr = wanted.has(p.right);
    const bool hl = held.has(p.left), hr = held.has(p.right);
    // A pair the hotkey leaves out must be fully released, so "ctrl+a" does not match while Shift
    // is held too.
    if (!wl && !wr && (hl || hr)) return false;
    // Only the wanted side is checked, and the other may be down as well: wanted 4 matches held
    // 132 (4 | 128) but not held 128.
    if (wl && !wr && !hl) return false;
    if (!wl && wr && !hr) return false;
    // With both bits wanted, either side is enough, so this fails only when neither is held.
    if (wl && wr && !hl && !hr) return false;
  }
  return wanted.has(Modifiers::FN) == held.has(Modifiers::FN);
}

}  // namespace tolvo_keys
