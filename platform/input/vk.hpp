// Virtual-key codes, keyboard and mouse messages and record flags with the
// values the Windows data model gives them, so the input layers of every
// platform speak one language. INJECTED_TAG marks input we send ourselves.
#pragma once

#include <cstdint>

namespace platform::input {

// Put in the extra-info field of every input this program injects; the
// hooks pass such input on without looking at it.
inline constexpr std::uint32_t INJECTED_TAG = 0x564F4341;  // "VOCA"

// Keyboard messages.
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_SYSKEYDOWN = 0x0104,
                               WM_SYSKEYUP = 0x0105;
// Mouse button messages.
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_RBUTTONDOWN = 0x0204,
                               WM_RBUTTONUP = 0x0205, WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208,
                               WM_MOUSEWHEEL = 0x020A, WM_XBUTTONDOWN = 0x020B, WM_XBUTTONUP = 0x020C,
                               WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t XBUTTON1 = 1, XBUTTON2 = 2;

// Keyboard record flags.
inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01, LLKHF_INJECTED = 0x10, LLKHF_UP = 0x80;
// Injection record flags.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 1, KEYEVENTF_KEYUP = 2, KEYEVENTF_UNICODE = 4;

// Power and session notifications of the system watcher.
inline constexpr std::uint32_t WM_POWERBROADCAST = 0x0218, WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7, PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1, WTS_REMOTE_CONNECT = 3, WTS_SESSION_LOCK = 7,
                               WTS_SESSION_UNLOCK = 8;

// Virtual keys.
inline constexpr std::uint32_t VK_CANCEL = 0x03, VK_BACK = 0x08, VK_TAB = 0x09, VK_CLEAR = 0x0C, VK_RETURN = 0x0D,
                               VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_PAUSE = 0x13,
                               VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21,
                               VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
                               VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_SNAPSHOT = 0x2C, VK_INSERT = 0x2D,
                               VK_DELETE = 0x2E, VK_0 = 0x30, VK_A = 0x41, VK_V = 0x56, VK_Z = 0x5A,
                               VK_LWIN = 0x5B, VK_RWIN = 0x5C, VK_APPS = 0x5D, VK_NUMPAD0 = 0x60,
                               VK_MULTIPLY = 0x6A, VK_ADD = 0x6B, VK_SEPARATOR = 0x6C, VK_SUBTRACT = 0x6D,
                               VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F, VK_F1 = 0x70, VK_F24 = 0x87,
                               VK_NUMLOCK = 0x90, VK_SCROLL = 0x91, VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1,
                               VK_LCONTROL = 0xA2, VK_RCONTROL = 0xA3, VK_LMENU = 0xA4, VK_RMENU = 0xA5,
                               VK_MEDIA_NEXT_TRACK = 0xB0, VK_MEDIA_PREV_TRACK = 0xB1, VK_MEDIA_STOP = 0xB2,
                               VK_MEDIA_PLAY_PAUSE = 0xB3, VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB,
                               VK_OEM_COMMA = 0xBC, VK_OEM_MINUS = 0xBD, VK_OEM_PERIOD = 0xBE, VK_OEM_2 = 0xBF,
                               VK_OEM_3 = 0xC0, VK_OEM_4 = 0xDB, VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD,
                               VK_OEM_7 = 0xDE, VK_OEM_8 = 0xDF, VK_OEM_102 = 0xE2;

}  // namespace platform::input
