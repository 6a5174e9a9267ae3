/*
 * Turns the clipboard, keyboard, focus and clock layers of a PasteSystem into the small steps an
 * insertion is built from. A clipboard step opens with retries and then leaves the closing to a
 * guard, so later returns release it too. Key input is first built as a list of records, then
 * handed over in one batch whose accepted count decides success. The waits poll the keyboard or
 * the foreground window against a deadline taken from the system's clock.
 */
#include "paste/primitives.hpp"

#include <format>

#include "platform/input/vk.hpp"
#include "platform/unicode/utf16.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::paste {
namespace {

namespace in = platform::input;
namespace cb = platform::clipboard;
using namespace std::chrono_literals;

constexpr int kOpenTries = 30;
constexpr auto kOpenRetry = 10ms;
constexpr auto kModifierWait = 1s;
constexpr auto kPoll = 20ms;
constexpr auto kFocusWait = 400ms;
constexpr auto kFocusSettle = 40ms;
constexpr std::size_t kTitleUnits = 255;

// Closes the clipboard on every path out of an operation that opened it.
struct OpenClipboard {
  // Construct it only after open_clipboard_retrying has succeeded, since the destructor closes
  // unconditionally. It holds a reference, so the PasteSystem must outlive it.
  explicit OpenClipboard(const PasteSystem& s) : sys(s) {}
  ~OpenClipboard() { sys.clipboard->close(); }
  const PasteSystem& sys;
};

Result send_records(const PasteSystem& sys, const std::vector<in::InputRecord>& records) {
  // A partial count is an error just like zero; nothing here resends the rest.
  if (sys.input->send_input(records) != records.size()) return std::unexpected(std::string(kKeysRefused));
  return {};
}

}  // namespace

std::string clipboard_unavailable(std::string_view description) {
  return std::format("Буфер обмена недоступен: {}", description);
}

Result open_clipboard_retrying(const PasteSystem& sys) {
  for (int i = 0; i < kOpenTries; ++i) {
    if (sys.clipboard->open()) return {};
    // The sleep also follows the last failed try, so a clipboard that stays busy costs 30 x 10 ms
    // = 300 ms before the error.
    sys.sleeper->sleep_for(kOpenRetry);
  }
  return std::unexpected(std::string(kClipboardBusy));
}

Result clear_clipboard(const PasteSystem& sys) {
  if (auto opened = open_clipboard_retrying(sys); !opened) return opened;
  OpenClipboard guard(sys);
  // Here empty() is the act of emptying, not a question; false means that it failed.
  if (!sys.clipboard->empty()) return std::unexpected(clipboard_unavailable(sys.clipboard->last_error_text()));
  return {};
}

Result set_clipboard_text(const PasteSystem& sys, std::string_view text) {
  std::u16string units = platform::unicode::utf8_to_utf16(text);
  // Unicode clipboard text ends with a NUL unit, so "да" is stored as three units. Converting
  // before the open keeps the clipboard held for less time.
  units.push_back(u'\0');
  if (auto opened = open_clipboard_retrying(sys); !opened) return opened;
  OpenClipboard guard(sys);
  // The old content is gone from here on, even if the write below fails; a caller that wants it
  // back has to call save_clipboard first.
  if (!sys.clipboard->empty()) return std::unexpected(clipboard_unavailable(sys.clipboard->last_error_text()));
  switch (sys.clipboard->set_unicode_text(units)) {
    case cb::SetResult::ok: return {};
    case cb::SetResult::lock_failed: return std::unexpected(std::string(kClipboardWriteFailed));
    case cb::SetResult::alloc_failed:
    case cb::SetResult::set_failed: break;
  }
  // The error text is built before the guard closes the clipboard, so closing cannot replace the
  // error being reported.
  return std::unexpected(clipboard_unavailable(sys.clipboard->last_error_text()));
}

std::expected<ClipboardSnapshot, std::string> save_clipboard(const PasteSystem& sys) {
  if (auto opened = open_clipboard_retrying(sys); !opened) return std::unexpected(opened.error());
  OpenClipboard guard(sys);
  auto& clip = *sys.clipboard;
  if (!clip.is_unicode_text_available()) {
    // Formats without Unicode text, such as an image, give Other; only a count of zero gives
    // Empty.
    if (clip.count_formats() != 0) return ClipboardSnapshot{ClipboardSnapshot::Other{}};
    return ClipboardSnapshot{ClipboardSnapshot::Empty{}};
  }
  // The enumeration starts from 0 and ends at 0. One format outside the text family makes the
  // whole content Other, because a Text snapshot could not bring that format back.
  for (unsigned f = clip.enum_formats(0); f != 0; f = clip.enum_formats(f)) {
    const bool text = f == cb::CF_TEXT || f == cb::CF_OEMTEXT || f == cb::CF_UNICODETEXT || f == cb::CF_LOCALE;
    if (!text) return ClipboardSnapshot{ClipboardSnapshot::Other{}};
  }
  auto units = clip.get_unicode_text();
  if (!units) {
    if (units.error() == cb::ReadFailure::lock_failed) return std::unexpected(std::string(kClipboardReadFailed));
    return std::unexpected(clipboard_unavailable(clip.last_error_text()));
  }
  const std::u16string_view view(*units);
  // Keeps what precedes the first NUL; without one, find gives npos and substr takes everything.
  return ClipboardSnapshot{ClipboardSnapshot::Text{platform::unicode::utf16_to_utf8(view.substr(0, view.find(u'\0')))}};
}

std::vector<in::InputRecord> chord_records(const std::vector<std::uint16_t>& keys) {
  std::vector<in::InputRecord> records;
  // Both the down and the up record need the extended flag: without it, Insert would mean the
  // numeric keypad's key.
  auto flags = [](std::uint16_t vk) {
    return vk == in::VK_LWIN || vk == in::VK_INSERT ? in::KEYEVENTF_EXTENDEDKEY : 0u;
  };
  for (std::uint16_t vk : keys) records.push_back({vk, 0, flags(vk), in::INJECTED_TAG});
  // For {Ctrl, V} this gives Ctrl down, V down, V up, Ctrl up, so the modifier is held for the
  // whole stroke of V.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    records.push_back({*it, 0, flags(*it) | in::KEYEVENTF_KEYUP, in::INJECTED_TAG});
  return records;
}

std::vector<in::InputRecord> text_records(std::string_view text) {
  std::vector<in::InputRecord> records;
  // The unit travels in the scan field with a zero virtual key. A character outside the BMP is two
  // units: "я😀" makes three units and six records.
  for (char16_t u : platform::unicode::utf8_to_utf16(text)) {
    records.push_back({0, static_cast<std::uint16_t>(u), in::KEYEVENTF_UNICODE, in::INJECTED_TAG});
    records.push_back(
        {0, static_cast<std::uint16_t>(u), in::KEYEVENTF_UNICODE | in::KEYEVENTF_KEYUP, in::INJECTED_TAG});
  }
  return records;
}

Result send_key_chord(const PasteSystem& sys, const std::vector<std::uint16_t>& keys) {
  return send_records(sys, chord_records(keys));
}

Result type_text_unicode(const PasteSystem& sys, std::string_view text) {
  return send_records(sys, text_records(text));
}

void wait_modifiers_released(const PasteSystem& sys) {
  const auto deadline = sys.clock->now() + kModifierWait;
  while (true) {
    bool held = false;
    for (std::uint32_t vk : {in::VK_CONTROL, in::VK_SHIFT, in::VK_MENU, in::VK_LWIN, in::VK_RWIN})
      held = held || sys.keys->async_key_down(vk);
    // Keys that are already up cost no sleep. A timeout returns just like a release, so the caller
    // cannot tell them apart.
    if (!held || sys.clock->now() >= deadline) return;
    sys.sleeper->sleep_for(kPoll);
  }
}

bool focus_target_window(const PasteSystem& sys, WindowHandle window) {
  // A window already in front skips both the existence check and the settle.
  if (sys.focus->foreground_window() == window) return true;
  if (!sys.focus->is_window(window)) return false;
  // The call's own outcome is not used; the polls below decide.
  sys.focus->set_foreground_window(window);
  const auto deadline = sys.clock->now() + kFocusWait;
  while (true) {
    if (sys.clock->now() > deadline) return false;
    if (sys.focus->foreground_window() == window) break;
    sys.sleeper->sleep_for(kPoll);
  }
  sys.sleeper->sleep_for(kFocusSettle);
  return true;
}

std::string window_title(const PasteSystem& sys, WindowHandle window) {
  const std::string text = platform::unicode::utf16_to_utf8(sys.focus->window_text(window, kTitleUnits));
  return settings::trim_white_space(text);
}

PasteSystem x11_paste_system() {
  // Built on the first call; the copies returned share the same layers through their pointers.
  static const PasteSystem system{platform::clipboard::make_x11_clipboard(), platform::input::make_x11_injector(),
                                  platform::input::system_key_state(), platform::windows::focus::make_x11_focus()};
  return system;
}

}  // namespace vocarin::paste
