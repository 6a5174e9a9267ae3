// The operations insertion, undo and repeat are built from: the clipboard
// opened with retries, emptied, given text or read into a snapshot; key
// chords and Unicode text sent as key input; the wait for released
// modifiers; a window brought to the front; a window's title. Each returns
// success or the Russian sentence the user sees; none keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/clock/clock.hpp"
#include "platform/input/inject.hpp"
#include "platform/windows/focus/focus.hpp"

namespace vocarin::paste {

using platform::windows::focus::WindowHandle;
using Result = std::expected<void, std::string>;

inline constexpr std::string_view kClipboardBusy = "Буфер обмена занят другим приложением";
inline constexpr std::string_view kClipboardWriteFailed = "Не удалось записать в буфер обмена";
inline constexpr std::string_view kClipboardReadFailed = "Не удалось прочитать буфер обмена";
inline constexpr std::string_view kKeysRefused = "Windows не дал отправить клавиши (окно запущено от администратора?)";
// "Буфер обмена недоступен: {}" with the system's description.
std::string clipboard_unavailable(std::string_view description);

// The platform the insertion works on; the product's is the X11 one, tests
// put fakes in. Every wait goes through `sleeper`, every reading of time
// through `clock`.
struct PasteSystem {
  std::shared_ptr<platform::clipboard::ClipboardApi> clipboard;
  std::shared_ptr<platform::input::KeyInjector> input;
  std::shared_ptr<platform::input::KeyState> keys;
  std::shared_ptr<platform::windows::focus::Focus> focus;
  const platform::clock::Clock* clock = &platform::clock::boot_clock();
  platform::clock::Sleeper* sleeper = &platform::clock::real_sleeper();
};

// The layers of $DISPLAY, shared by the whole process.
PasteSystem x11_paste_system();

// The clipboard before a paste.
struct ClipboardSnapshot {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Text, Empty, Other> value;
  friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

// Opens the clipboard; the caller closes it. 30 tries 10 ms apart.
Result open_clipboard_retrying(const PasteSystem& sys);
Result clear_clipboard(const PasteSystem& sys);
Result set_clipboard_text(const PasteSystem& sys, std::string_view text);
std::expected<ClipboardSnapshot, std::string> save_clipboard(const PasteSystem& sys);

// Key downs in order, then key ups in reverse order, in one send.
Result send_key_chord(const PasteSystem& sys, const std::vector<std::uint16_t>& keys);
// A key down and a key up per UTF-16 unit, in one send.
Result type_text_unicode(const PasteSystem& sys, std::string_view text);
// Returns once Ctrl, Shift, Alt and both Windows keys are up, or after 1 s.
void wait_modifiers_released(const PasteSystem& sys);
// True when the window is in front (at most 400 ms of 20 ms polls, then a
// 40 ms settle).
bool focus_target_window(const PasteSystem& sys, WindowHandle window);
// The title, cut at 255 UTF-16 units, trimmed.
std::string window_title(const PasteSystem& sys, WindowHandle window);

// The records of the chord and of the text, as sent.
std::vector<platform::input::InputRecord> chord_records(const std::vector<std::uint16_t>& keys);
std::vector<platform::input::InputRecord> text_records(std::string_view text);

}  // namespace vocarin::paste
