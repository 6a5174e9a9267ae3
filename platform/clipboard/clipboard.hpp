// The clipboard, shaped like the Win32 clipboard calls: open and close,
// empty, set Unicode text, whether Unicode text is there, the format count
// and enumeration, get the text, the change counter and the last error.
// Formats are Windows clipboard format ids; every text format the platform
// offers reads as CF_UNICODETEXT, every other one as an id above 16.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"

namespace platform::clipboard {

inline constexpr unsigned CF_TEXT = 1, CF_OEMTEXT = 7, CF_UNICODETEXT = 13, CF_LOCALE = 16;

// Where setting text failed: the memory block (GlobalAlloc), locking it
// (GlobalLock), or handing it over (SetClipboardData).
enum class SetResult { ok, alloc_failed, lock_failed, set_failed };
// Where reading text failed: getting the data, or locking it.
enum class ReadFailure { get_failed, lock_failed };

// Callable from any thread. Between open and close the caller holds the
// clipboard; every other call is made while it is open.
class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool empty() = 0;
  // `units` ends with its terminating zero unit.
  virtual SetResult set_unicode_text(std::u16string_view units) = 0;
  virtual bool is_unicode_text_available() = 0;
  virtual int count_formats() = 0;
  // The format after `format` (0: the first); 0 at the end.
  virtual unsigned enum_formats(unsigned format) = 0;
  // Every unit of the stored text, its terminator and anything after it
  // included.
  virtual std::expected<std::u16string, ReadFailure> get_unicode_text() = 0;
  // Moves on at every change of the clipboard's content.
  virtual std::uint32_t sequence_number() = 0;
  // The system's description of the last failure.
  virtual std::string last_error_text() = 0;

  // Where the platform hands text over only on request (X11), how many
  // requests for the text we set last have been answered, and whether one
  // is being answered now; none where the text is handed over at once.
  virtual std::optional<std::uint64_t> text_requests_answered() { return std::nullopt; }
  virtual bool answering() { return false; }
};

// The CLIPBOARD selection of $DISPLAY, served by an owner thread with its
// own connection; started on first use. `targets_wait` bounds the wait for
// a foreign owner's list of targets.
std::shared_ptr<ClipboardApi> make_x11_clipboard(clock::Duration targets_wait = std::chrono::milliseconds(500));

}  // namespace platform::clipboard
