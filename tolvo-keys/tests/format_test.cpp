// The hotkey text form: parsing with its exact error texts, the settings
// and display texts, and the modifier matching rule.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "tolvo_keys/keys.hpp"

namespace {

using namespace tolvo_keys;

constexpr std::uint32_t CTRL = Modifiers::CTRL, ALT = Modifiers::ALT;

// One input text and its outcome. When an error text is given, the modifiers and key of the row
// are not looked at.
struct ParseCase {
  const char* text;
  // Either the hotkey's settings text plus modifier bits, or the error text.
  std::uint32_t modifiers;
  // Empty for a hotkey made of modifiers alone, such as "ctrl".
  std::optional<Key> key;
  // Null means that the parse must succeed.
  const char* error;
};

// The rows pin the order of the checks as well as the results. In "a+zz" the second word is
// refused as a second key before its name is looked up, while "zz+a" fails on the unknown name.
// Error texts keep the caller's spelling but not the spaces around it, as " PgUp " shows.
TEST(HotkeyText, ParsesAndFailsAsWritten) {
  // Empty parts between plus signs are skipped, so "ctrl++z" is ctrl+z, and a text of nothing but
  // pluses and spaces counts as empty. Adding shift_left to shift leaves the bits of plain Shift.
  const ParseCase cases[] = {
      {"ctrl+alt+z", CTRL | ALT, Key::Z, nullptr},
      {"Ctrl + Alt + Z", CTRL | ALT, Key::Z, nullptr},
      {"z+alt+ctrl", CTRL | ALT, Key::Z, nullptr},
      {"ctrl++z", CTRL, Key::Z, nullptr},
      {"ctrl", CTRL, std::nullopt, nullptr},
      {"  F9 ", 0, Key::F9, nullptr},
      {"f9", 0, Key::F9, nullptr},
      {"Esc", 0, Key::Escape, nullptr},
      {"ESCAPE", 0, Key::Escape, nullptr},
      {"fn+f1", Modifiers::FN, Key::F1, nullptr},
      {"ctrl+keypadplus", CTRL, Key::KeypadPlus, nullptr},
      {"英数", 0, Key::Eisu, nullptr},
      {"jiseisu", 0, Key::Eisu, nullptr},
      {"alt_right+-", Modifiers::ALT_RIGHT, Key::Minus, nullptr},
      {"altgr+q", Modifiers::ALT_RIGHT, Key::Q, nullptr},
      {"shift+shift_left+a", Modifiers::SHIFT, Key::A, nullptr},
      {"", 0, std::nullopt, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"   ", 0, std::nullopt, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", 0, std::nullopt, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {" + + ", 0, std::nullopt, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"a+b", 0, std::nullopt, "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+zz", 0, std::nullopt, "Invalid hotkey format: Multiple keys specified: already have a key, found 'zz'"},
      {"zz+a", 0, std::nullopt, "Unknown key: zz"},
      {"ctrl+keypad+", 0, std::nullopt, "Unknown key: keypad"},
      {"ctrl+ PgUp ", 0, std::nullopt, "Unknown key: PgUp"},
      {"numpad0", 0, std::nullopt, "Unknown key: numpad0"},
      {"f25", 0, std::nullopt, "Unknown key: f25"},
      {"lwin+a", 0, std::nullopt, "Unknown key: lwin"},
      {"left_ctrl+a", 0, std::nullopt, "Unknown key: left_ctrl"},
      {"win", Modifiers::SUPER, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_hotkey(c.text);
    if (c.error != nullptr) {
      // An ASSERT, because reading the error of a result that holds a value is undefined. It ends
      // the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(hotkey_error_text(got.error()), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << hotkey_error_text(got.error());
      EXPECT_EQ(got->modifiers.bits, c.modifiers);
      EXPECT_EQ(got->key, c.key);
    }
  }
}

// parse_hotkey splits at every plus, so "keypad+" leaves the word "keypad", which is no key.
// parse_key gets the word whole and knows it. In a hotkey the key has to be written "keypadplus".
TEST(HotkeyText, KeypadPlusAliasIsAKeyWordButNeverAHotkey) {
  EXPECT_EQ(parse_key("keypad+"), Key::KeypadPlus);
  EXPECT_FALSE(parse_hotkey("keypad+").has_value());
  EXPECT_EQ(hotkey_error_text(parse_key(" Zz ").error()), "Unknown key: Zz");
  EXPECT_FALSE(parse_modifier(" ctrl").has_value());  // modifier words are not trimmed
  EXPECT_EQ(parse_modifier("CONTROL")->bits, CTRL);
}

// Aliases are checked from a table, the proper names by walking the whole enumeration. Note that
// "backspace" gives Key::Delete, while "del" gives Key::ForwardDelete.
TEST(HotkeyText, EveryNameAndAliasParsesToItsKey) {
  const std::pair<const char*, Key> aliases[] = {
      {"num0", Key::Num0},      {"num9", Key::Num9},          {"enter", Key::Return},    {"backspace", Key::Delete},
      {"del", Key::ForwardDelete}, {"ins", Key::Insert},      {"break", Key::Pause},     {"leftarrow", Key::Left},
      {"downarrow", Key::Down}, {"minus", Key::Minus},        {"equals", Key::Equal},    {"backslash", Key::Backslash},
      {"backtick", Key::Grave}, {"section", Key::Section},    {"jisyen", Key::Yen},      {"かな", Key::Kana},
      {"keypad.", Key::KeypadDecimal}, {"keypad,", Key::KeypadComma}, {"sysrq", Key::PrintScreen},
      {"application", Key::ContextMenu}, {"voice", Key::Dictation}, {"leftclick", Key::MouseLeft},
      {"mouse2", Key::MouseRight}, {"mmb", Key::MouseMiddle}, {"back", Key::MouseX1}, {"xbutton2", Key::MouseX2},
  };
  for (const auto& [word, key] : aliases) EXPECT_EQ(parse_key(word), key) << word;
  // Relies on the Key values running from 0 to KEY_COUNT - 1 without gaps. A key whose name does
  // not parse back to it fails here.
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    const Key key = static_cast<Key>(i);
    EXPECT_EQ(parse_key(key_name(key)), key) << key_name(key);
  }
  // The loop would accept any name that parses back, so these lines fix the exact spelling of
  // some.
  EXPECT_EQ(key_name(Key::A), "A");
  EXPECT_EQ(key_name(Key::Backslash), "\\");
  EXPECT_EQ(key_name(Key::Yen), "¥");
  EXPECT_EQ(key_name(Key::MouseX2), "MouseX2");
  EXPECT_EQ(key_name(Key::KeypadComma), "KeypadComma");
}

// Every key is combined with seven modifier forms, some naming a side and some not, and must
// survive formatting and parsing. The exact texts after the loop also cover hotkeys without a key,
// which the loop leaves out.
TEST(HotkeyText, FormatParsesBackForEveryKeyAndModifierForm) {
  const std::uint32_t forms[] = {0, CTRL, Modifiers::CTRL_LEFT, Modifiers::ALT_RIGHT, Modifiers::SHIFT,
                                 Modifiers::SUPER_RIGHT | Modifiers::SHIFT_LEFT, CTRL | ALT | Modifiers::SHIFT | Modifiers::SUPER};
  for (std::size_t i = 0; i < KEY_COUNT; ++i)
    for (std::uint32_t m : forms) {
      // Fn is added to every form, but the comparison below expects the form without it.
      const Hotkey h{Modifiers{m | Modifiers::FN}, static_cast<Key>(i)};
      const std::string text = format_hotkey(h);
      const auto back = parse_hotkey(text);
      // Must stop here on failure, since the next line dereferences the result.
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, (Hotkey{Modifiers{m}, h.key})) << text;  // Fn is lost
    }
  EXPECT_EQ(format_hotkey({Modifiers{CTRL | ALT}, Key::Z}), "ctrl+alt+z");
  EXPECT_EQ(format_hotkey({Modifiers{Modifiers::SHIFT_LEFT}, Key::F5}), "shift_left+f5");
  EXPECT_EQ(format_hotkey({Modifiers{Modifiers::SUPER_RIGHT}, Key::Delete}), "super_right+delete");
  EXPECT_EQ(format_hotkey({Modifiers{Modifiers::CTRL_LEFT}, std::nullopt}), "ctrl_left");
  EXPECT_EQ(format_hotkey({Modifiers{CTRL}, std::nullopt}), "ctrl");
  // The last plus separates and the minus is the key, so the text still splits cleanly.
  EXPECT_EQ(format_hotkey({Modifiers{Modifiers::ALT_RIGHT}, Key::Minus}), "alt_right+-");
  EXPECT_EQ(format_hotkey({Modifiers{Modifiers::FN}, Key::F1}), "f1");
  EXPECT_EQ(format_hotkey({Modifiers{}, Key::Eisu}), "eisu");
  // The one text here that does not parse back: parse_hotkey refuses an empty string.
  EXPECT_EQ(format_hotkey({}), "");
}

// The display form differs from the settings form: it is capitalised, calls Alt "Opt" and Super
// "Cmd", keeps Fn, and has a text for the empty hotkey.
TEST(HotkeyText, DisplayTexts) {
  EXPECT_EQ(display_hotkey({}), "(none)");
  EXPECT_EQ(display_hotkey({Modifiers{CTRL | ALT}, Key::Z}), "Ctrl+Opt+Z");
  EXPECT_EQ(display_hotkey({Modifiers{}, Key::F9}), "F9");
  EXPECT_EQ(display_hotkey({Modifiers{Modifiers::SHIFT_RIGHT | Modifiers::SUPER_LEFT | Modifiers::FN}, std::nullopt}),
            "ShiftRight+CmdLeft+Fn");
  EXPECT_EQ(display_modifiers(Modifiers{Modifiers::CTRL_LEFT | Modifiers::ALT_RIGHT}), "CtrlLeft+OptRight");
  EXPECT_EQ(to_string(HotkeyId{3}), "HotkeyId(3)");
}

// Every modifier named must be held on a fitting side, and every one held must be named. So "ctrl"
// fails because of the unnamed right Shift, "ctrl_left+shift" passes because plain Shift takes
// either side, and "fn+ctrl+shift" fails because Fn is not held.
TEST(HotkeyText, ModifiersMatchWithLeftCtrlAndRightShiftHeld) {
  const Modifiers held{Modifiers::CTRL_LEFT | Modifiers::SHIFT_RIGHT};
  const std::pair<const char*, bool> cases[] = {
      {"ctrl+shift_right", true},  {"ctrl_left+shift", true}, {"ctrl_right+shift", false},
      {"ctrl", false},             {"ctrl+shift", true},      {"ctrl_left+shift_left", false},
      {"ctrl+shift+alt", false},   {"fn+ctrl+shift", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(modifiers_match(parse_hotkey(text)->modifiers, held), expected) << text;
  // With nothing wanted, nothing held is a match.
  EXPECT_TRUE(modifiers_match(Modifiers{}, Modifiers{}));
}

// The second field fills in the texts that have a variable part: the id for HotkeyNotFound, the
// hotkey with its id for AlreadyRegistered. Kinds with a fixed text are given an empty one.
TEST(HotkeyErrors, EveryText) {
  using K = HotkeyError::Kind;
  const std::pair<HotkeyError, const char*> cases[] = {
      {{K::Io, "broken pipe"}, "IO error: broken pipe"},
      {{K::AccessibilityNotGranted, ""},
       "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
       "Accessibility"},
      {{K::EventTapFailed, "x"}, "Failed to create event tap: x"},
      {{K::RunLoopSourceFailed, ""}, "Failed to create run loop source"},
      {{K::HotkeyNotFound, to_string(HotkeyId{7})}, "Hotkey with id HotkeyId(7) not found"},
      {{K::AlreadyRegistered, "F9 (id: HotkeyId(0))"}, "Hotkey already registered: F9 (id: HotkeyId(0))"},
      {{K::EventLoopNotRunning, ""}, "Event loop not running"},
      {{K::Timeout, ""}, "Operation timed out"},
      {{K::RecordingFailed, ""}, "Failed to start recording"},
      {{K::Platform, "no display"}, "Platform error: no display"},
      {{K::UnknownModifier, "hyper"}, "Unknown modifier: hyper"},
      {{K::MutexPoisoned, ""}, "Internal error: Mutex poisoned"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(hotkey_error_text(error), text);
}

// The second and third entries each differ from the first in one field, the modifiers or the key,
// and must stay separate.
TEST(HotkeyText, HotkeysHashOnBothFields) {
  std::unordered_set<Hotkey> set{{Modifiers{CTRL}, Key::A}, {Modifiers{Modifiers::CTRL_LEFT}, Key::A},
                                 {Modifiers{CTRL}, std::nullopt}};
  EXPECT_EQ(set.size(), 3u);
  // Finding the first entry through an equal hotkey built from text shows that equal hotkeys hash
  // alike.
  EXPECT_TRUE(set.count(*parse_hotkey("control+a")));
}

}  // namespace
