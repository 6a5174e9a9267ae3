// Keycodes to Windows-shaped records. The evdev code (keycode - 8) equals
// the PC set-1 scan code of the main block; the extended keys get theirs
// from a table. Modifier VKs come from the keysym, so layout options (Caps
// Lock as Ctrl and the like) are honoured; letters and punctuation take the
// Latin keysym of the first group, else the key's US position.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdint>
#include <utility>

#include "platform/input/vk.hpp"
#include "platform/input/x11/x11_host.hpp"

namespace platform::input::x11 {
namespace {

// Replaces the scan code of one evdev code; `extended` decides whether the record also gets
// LLKHF_EXTENDED.
struct Extended {
  unsigned code;
  std::uint32_t scan;
  bool extended;
};

// Codes not listed keep their own number as scan code. The flag matters because scans repeat: code
// 105 gives 0x4B with the flag, while keypad code 75 is 0x4B already and goes without it.
constexpr Extended SCANS[] = {
    {96, 0x1C, true},  {97, 0x1D, true},  {98, 0x35, true},  {99, 0x37, true},  {100, 0x38, true},
    {102, 0x47, true}, {103, 0x48, true}, {104, 0x49, true}, {105, 0x4B, true}, {106, 0x4D, true},
    {107, 0x4F, true}, {108, 0x50, true}, {109, 0x51, true}, {110, 0x52, true}, {111, 0x53, true},
    {125, 0x5B, true}, {126, 0x5C, true}, {127, 0x5D, true}, {86, 0x56, false},
    {183, 0x64, false}, {184, 0x65, false}, {185, 0x66, false}, {186, 0x67, false}, {187, 0x68, false},
    {188, 0x69, false}, {189, 0x6A, false}, {190, 0x6B, false}, {191, 0x6C, false}, {192, 0x6D, false},
    {193, 0x6E, false}, {194, 0x76, false},
    {163, 0x19, true}, {164, 0x22, true}, {165, 0x10, true}, {166, 0x24, true},
};

// Non-character keys by evdev code.
constexpr std::pair<unsigned, std::uint32_t> CODE_VKS[] = {
    {1, VK_ESCAPE},    {14, VK_BACK},     {15, VK_TAB},       {28, VK_RETURN},    {96, VK_RETURN},
    {57, VK_SPACE},    {58, VK_CAPITAL},  {69, VK_NUMLOCK},   {70, VK_SCROLL},    {55, VK_MULTIPLY},
    {74, VK_SUBTRACT}, {78, VK_ADD},      {98, VK_DIVIDE},    {99, VK_SNAPSHOT},  {119, VK_PAUSE},
    {127, VK_APPS},    {102, VK_HOME},    {103, VK_UP},       {104, VK_PRIOR},    {105, VK_LEFT},
    {106, VK_RIGHT},   {107, VK_END},     {108, VK_DOWN},     {109, VK_NEXT},     {110, VK_INSERT},
    {111, VK_DELETE},  {87, VK_F1 + 10},  {88, VK_F1 + 11},   {163, VK_MEDIA_NEXT_TRACK},
    {164, VK_MEDIA_PLAY_PAUSE}, {165, VK_MEDIA_PREV_TRACK}, {166, VK_MEDIA_STOP},
};

// Keypad digits: (code, digit, VK without Num Lock).
constexpr std::tuple<unsigned, int, std::uint32_t> KEYPAD[] = {
    {82, 0, VK_INSERT}, {79, 1, VK_END},  {80, 2, VK_DOWN},  {81, 3, VK_NEXT},   {75, 4, VK_LEFT},
    {76, 5, VK_CLEAR},  {77, 6, VK_RIGHT}, {71, 7, VK_HOME}, {72, 8, VK_UP},     {73, 9, VK_PRIOR},
};

// Matched against the unshifted keysym, so these VKs follow the layout: the key whose base keysym
// is semicolon gives VK_OEM_1 wherever it sits.
constexpr std::pair<KeySym, std::uint32_t> PUNCT_VKS[] = {
    {XK_minus, VK_OEM_MINUS},      {XK_equal, VK_OEM_PLUS},     {XK_bracketleft, VK_OEM_4},
    {XK_bracketright, VK_OEM_6},   {XK_backslash, VK_OEM_5},    {XK_semicolon, VK_OEM_1},
    {XK_apostrophe, VK_OEM_7},     {XK_comma, VK_OEM_COMMA},    {XK_period, VK_OEM_PERIOD},
    {XK_slash, VK_OEM_2},          {XK_grave, VK_OEM_3},        {XK_less, VK_OEM_102},
};

// The US layout by evdev code, for keys whose first group is not Latin.
std::uint32_t us_position(unsigned code) {
  static constexpr const char* ROW1 = "1234567890";  // codes 2-11
  static constexpr const char* ROW2 = "QWERTYUIOP";  // 16-25
  static constexpr const char* ROW3 = "ASDFGHJKL";   // 30-38
  static constexpr const char* ROW4 = "ZXCVBNM";     // 44-50
  // The VKs of digits and capital letters equal their ASCII codes, so the character itself is the
  // result: code 16 gives 'Q', 0x51.
  if (code >= 2 && code <= 11) return static_cast<unsigned char>(ROW1[code - 2]);
  if (code >= 16 && code <= 25) return static_cast<unsigned char>(ROW2[code - 16]);
  if (code >= 30 && code <= 38) return static_cast<unsigned char>(ROW3[code - 30]);
  if (code >= 44 && code <= 50) return static_cast<unsigned char>(ROW4[code - 44]);
  switch (code) {
    case 12: return VK_OEM_MINUS;
    case 13: return VK_OEM_PLUS;
    case 26: return VK_OEM_4;
    case 27: return VK_OEM_6;
    case 39: return VK_OEM_1;
    case 40: return VK_OEM_7;
    case 41: return VK_OEM_3;
    case 43: return VK_OEM_5;
    case 51: return VK_OEM_COMMA;
    case 52: return VK_OEM_PERIOD;
    case 53: return VK_OEM_2;
    case 86: return VK_OEM_102;
    default: return 0;
  }
}

// Returns 0 for a keysym that is no modifier, which tells translate_keycode to go on to the other
// keys.
std::uint32_t modifier_vk(KeySym sym) {
  switch (sym) {
    case XK_Shift_L: return VK_LSHIFT;
    case XK_Shift_R: return VK_RSHIFT;
    case XK_Control_L: return VK_LCONTROL;
    case XK_Control_R: return VK_RCONTROL;
    case XK_Alt_L: return VK_LMENU;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return VK_RMENU;
    case XK_Super_L: return VK_LWIN;
    case XK_Super_R: return VK_RWIN;
    default: return 0;
  }
}

// Reads the locked modifiers, not the held ones. The modifier bit of Num Lock depends on the
// keymap, so it is looked up; with no such bit, or when the state can't be read, the answer is
// false and the keypad gives its navigation VKs.
bool num_lock_on(Display* dpy) {
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return false;
  const unsigned mask = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  return mask != 0 && (state.locked_mods & mask) != 0;
}

}  // namespace

// The first case that matches decides the VK, so the order counts: modifiers by keysym, then keys
// fixed by code, then the layout's characters. The X11 host also calls this for keycodes nobody
// pressed, to find which keys to grab for a hotkey, so a change here alters the grabs as well as
// the hook records.
KeyboardRecord translate_keycode(void* display, unsigned keycode, bool press) {
  auto* dpy = static_cast<Display*>(display);
  KeyboardRecord r;
  r.message = press ? WM_KEYDOWN : WM_KEYUP;
  // Keycodes below 8 would wrap around in unsigned arithmetic; they become code 0, which no table
  // lists.
  const unsigned code = keycode >= 8 ? keycode - 8 : 0;
  r.scan = code;
  for (const auto& e : SCANS)
    if (e.code == code) {
      r.scan = e.scan;
      if (e.extended) r.flags |= LLKHF_EXTENDED;
    }
  // Group 0, level 0: neither a held Shift nor a switch to another layout group changes the
  // keysym, so press and release of a key agree.
  const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
  // Comes before the code tables so that remapped modifiers win: keycode 66 (code 58) carrying
  // Control_L gives VK_LCONTROL, not the VK_CAPITAL of CODE_VKS.
  if (const auto vk = modifier_vk(sym)) {
    r.vk = vk;
    // Only the Alt keys themselves get the system messages; another key pressed while Alt is held
    // still reports WM_KEYDOWN.
    if (vk == VK_LMENU || vk == VK_RMENU) r.message = press ? WM_SYSKEYDOWN : WM_SYSKEYUP;
    return r;
  }
  for (const auto& [c, digit, nav] : KEYPAD)
    if (c == code) {
      // Code 79 gives 0x61 (VK_NUMPAD0 + 1) with Num Lock on and VK_END with it off.
      r.vk = num_lock_on(dpy) ? VK_NUMPAD0 + static_cast<std::uint32_t>(digit) : nav;
      return r;
    }
  if (code == 83) {
    r.vk = num_lock_on(dpy) ? VK_DECIMAL : VK_DELETE;
    return r;
  }
  // F1 to F10 have consecutive codes; F11 and F12 (87 and 88) do not follow them and are in
  // CODE_VKS.
  if (code >= 59 && code <= 68) {
    r.vk = VK_F1 + (code - 59);
    return r;
  }
  // F13 to F24: code 183 gives 0x7C, and 194 gives 0x87, which is VK_F24.
  if (code >= 183 && code <= 194) {
    r.vk = VK_F1 + 12 + (code - 183);
    return r;
  }
  for (const auto& [c, vk] : CODE_VKS)
    if (c == code) {
      r.vk = vk;
      return r;
    }
  // Letters follow the layout, not the position: on a French keyboard code 16 carries `a` and
  // gives VK_A, though its US position is Q.
  if (sym >= XK_a && sym <= XK_z) {
    r.vk = static_cast<std::uint32_t>(VK_A + (sym - XK_a));
  } else if (sym >= XK_A && sym <= XK_Z) {
    r.vk = static_cast<std::uint32_t>(VK_A + (sym - XK_A));
  } else if (sym >= XK_0 && sym <= XK_9) {
    r.vk = static_cast<std::uint32_t>(VK_0 + (sym - XK_0));
  } else {
    for (const auto& [s, vk] : PUNCT_VKS)
      if (s == sym) r.vk = vk;
    // Reached by keysyms no branch above knows. A Cyrillic letter on code 16 gives 'Q', and the
    // French key with e acute on code 3 gives '2'. A code without a US position leaves the VK at
    // 0, with the scan code still set.
    if (r.vk == 0) r.vk = us_position(code);
  }
  return r;
}

}  // namespace platform::input::x11
